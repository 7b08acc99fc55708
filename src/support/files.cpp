#include "korvex/files.hpp"

namespace korvex {

using namespace nb::literals;

void save_npy_atomic(nb::handle path, nb::handle array) {
    nb::module_ os = nb::module_::import_("os");
    nb::module_ tempfile = nb::module_::import_("tempfile");
    nb::module_ np = nb::module_::import_("numpy");
    nb::object target = os.attr("fspath")(path);
    nb::object os_path = os.attr("path");
    nb::object dir = os_path.attr("dirname")(target);
    if (!PyObject_IsTrue(dir.ptr()))
        dir = nb::str(".");
    nb::object prefix = nb::str(".") + os_path.attr("basename")(target) + nb::str(".");
    nb::object made = tempfile.attr("mkstemp")("prefix"_a = prefix, "suffix"_a = ".tmp", "dir"_a = dir);
    nb::object fd = made[0], tmp = made[1];
    try {
        nb::object fh;
        try {
            fh = os.attr("fdopen")(fd, "wb");
        } catch (nb::python_error &) {
            os.attr("close")(fd);
            throw;
        }
        try {
            np.attr("save")(fh, array, "allow_pickle"_a = false);
        } catch (nb::python_error &) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (nb::python_error &) {
        // Keep the original error; removing the temporary file is best effort.
        PyObject *r = PyObject_CallMethod(os.ptr(), "unlink", "O", tmp.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        throw;
    }
}

void remove_if_exists(nb::handle path) {
    nb::module_ os = nb::module_::import_("os");
    try {
        os.attr("unlink")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
}

}  // namespace korvex
