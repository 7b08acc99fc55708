// Module-level names of an extension module. They are read from the module object
// each time they are used, so that rebinding one (a patched helper, a replaced
// record type) takes effect on the next call, as it would for a Python module.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {
namespace nb = nanobind;

class ModuleGlobals {
public:
    // Called once from the module's initialisation. The module lives as long as
    // the interpreter, so a borrowed handle is enough.
    void bind(nb::handle module) { module_ = module; }
    nb::handle module() const { return module_; }

    // getattr(module, name); AttributeError when the module has no such name.
    nb::object operator()(const char *name) const { return module_.attr(name); }

private:
    nb::handle module_;
};

}  // namespace korvex
