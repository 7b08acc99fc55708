// Imported by the package's root module, so that it runs first in every import of
// the package: from then on a fork waits for the package's own imports under way on
// other threads (a worker forked beside a first load would otherwise inherit their
// locks held for good, and hang in its own load).
#include "korvex/pyobj.hpp"
#include "korvex/shared_lock.hpp"

NB_MODULE(_fork_wait, m) {
    korvex::init_module(m);
    korvex::register_import_wait();
}
