// Imported first by the package's root module, so that from the first import of any
// module of the package a fork waits for the package's own imports under way on other
// threads (init_module registers the wait).
#include "korvex/pyobj.hpp"

NB_MODULE(_fork_wait, m) { korvex::init_module(m); }
