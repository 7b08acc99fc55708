#include "korvex/pyobj.hpp"
#include "korvex/files.hpp"

namespace korvex {

namespace {

nb::object persistence(const char *name) { return korvex::import_module("korvex_engine._persistence").attr(name); }

// Closes a scope as failed. Closing again is harmless and finishes a close an
// interrupt cut short, so a few tries; should every one be interrupted, the save
// counts as stopped once the frame that opened it returns, and the next save on the
// thread abandons it.
void close_failed(nb::handle token) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            persistence("end_save")(token, false);
            return;
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("abandoning a failed save");
        } catch (...) {
            return;
        }
    }
}

}  // namespace

SaveScope::SaveScope(nb::handle directory, bool sync) : save_(nullptr) {
    // The scope goes into `held` before the save knows of it: whatever cuts
    // begin_save short (an interrupt at any point, its return included), the scope
    // is closed here rather than left open for as long as the traceback lives.
    nb::list held;
    try {
        persistence("begin_save")(directory, sync, nb::arg("holder") = held);
    } catch (...) {
        if (held.size() > 0) {
            nb::error_scope keep;
            nb::object token = held[0];
            close_failed(token);
        }
        throw;
    }
    save_ = nb::object(held[0]).release().ptr();
}

SaveScope::~SaveScope() {
    if (!save_)
        return;
    // Runs while the save's own error unwinds: that error stays the one raised.
    nb::error_scope keep;
    nb::object save = nb::steal(save_);
    save_ = nullptr;
    close_failed(save);
}

void SaveScope::commit() {
    // save_ stays owned until the close succeeds: should it raise before the save is
    // closed (an interrupt on entry), the destructor closes it as failed.
    persistence("end_save")(nb::handle(save_), true);
    nb::object save = nb::steal(save_);
    save_ = nullptr;
}

nb::object load_consistently(nb::handle directory, nb::handle load) {
    return persistence("load_consistently")(directory, load);
}

void watch_writes(nb::handle owner, const WriteSnapshot &since, const char *what) {
    const WriteCount *counted = since.count;
    const uint64_t active = since.active, done = since.done;
    nb::object keep = nb::borrow(owner);  // the count lives in owner: keep it until the check
    nb::object unchanged = nb::cpp_function([keep, counted, active, done]() {
        return active == 0 && counted->active.load() == 0 && counted->done.load() == done;
    });
    persistence("watch_writes")(unchanged, nb::str(what));
}

void guard_load(nb::handle cls) { persistence("guard_load")(cls); }

void make_directory(nb::handle path) { persistence("make_directory")(path); }

void write_npy(nb::handle path, nb::handle array) { persistence("write_npy")(path, array); }

void write_text(nb::handle path, nb::handle text) { persistence("write_text")(path, text); }

void write_bytes(nb::handle path, nb::handle data) { persistence("write_bytes")(path, data); }

void remove_path(nb::handle path) { persistence("remove_path")(path); }

void write_directory(nb::handle path, nb::handle fill) { persistence("write_directory")(path, fill); }

void write_file_with(nb::handle path, nb::handle fill) { persistence("write_file_with")(path, fill); }

nb::object load_npy(nb::handle path) { return persistence("load_npy")(path); }

nb::object read_json(nb::handle path) { return persistence("read_json")(path); }

nb::object read_settings_json(nb::handle path) {
    return persistence("read_json")(path, persistence("MAX_SETTINGS_BYTES"));
}

void require_regular_file(nb::handle path) { persistence("require_regular_file")(path); }

void check_saved_files(nb::handle directory) { persistence("check_saved_files")(directory); }

}  // namespace korvex
