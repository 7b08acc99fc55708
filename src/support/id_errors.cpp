#include "korvex/id_errors.hpp"

#include "korvex/args.hpp"
#include "korvex/error_types.hpp"

namespace korvex {

namespace {

// str(ids), made before the message so that an id whose repr raises reports that error.
nb::str shown(nb::handle ids) { return nb::str(ids); }

}  // namespace

void raise_ids_not_in_index(nb::handle ids) {
    nb::str text = shown(ids);
    raise_format(PyExc_KeyError, "IDs not in index: %U", text.ptr());
}

void raise_ids_already_in(const char *where, nb::handle ids) {
    nb::str text = shown(ids);
    raise_format(PyExc_ValueError, "IDs already in %s: %U. Use update() to replace.", where, text.ptr());
}

nb::handle ids_not_in_filter_error() {
    // Also a KeyError, as the indexes' own "IDs not in index" is: code written
    // against either catches it. Shown as a ValueError is (its message as it
    // stands), not as KeyError quotes its key.
    nb::dict members;
    members["__str__"] = nb::handle(PyExc_BaseException).attr("__str__");
    return error_type("_IdsNotInFilterError", {PyExc_ValueError, PyExc_KeyError},
                      "Ids a write names that the filter store does not hold.", members);
}

void raise_ids_not_in_filter(nb::handle ids) {
    nb::str text = shown(ids);
    raise_format(ids_not_in_filter_error().ptr(), "IDs not in filter: %U. Add them first.", text.ptr());
}

}  // namespace korvex
