#pragma once
// InterruptWatch: lets work that runs on the main thread notice SIGINT.
// Python's own SIGINT handler only marks the signal for the interpreter,
// which runs the Python-level handler once the main thread executes Python
// code again; work in C++ would never see it. So a handler of ours stands in
// front of the one installed: it calls the handler it replaced, so that
// Python marks the signal, and then counts it (note_interrupt,
// table/utils/work_limits.h), so that a poll of the work limits lets
// Python's handler (the user's own, or the one raising KeyboardInterrupt)
// run and decide (call_limits.h).
//
// Our handler goes in front only of a real handler function: when SIGINT is
// ignored or left to its default action, a watch does nothing. Once in
// front it stays there between calls (counting a signal that no work
// watches changes nothing), so that a call pays one look at the installed
// action rather than installing and removing ours each time. When Python
// code has set another handler meanwhile (signal.signal installs the same
// function again), the next watch puts ours in front of that one. A handler
// of another function, which other code installed in front of ours, is left
// in front: it may pass the signal on to ours, which then counts it, and a
// watch that put ours in front of it again would make the two call each
// other. Should that happen all the same (that other code put its handler
// back in front of ours after ours stood in front of it), our handler,
// called again while it runs, returns at once, so the chain ends.
//
// Make a watch with the interpreter lock held, which orders the watches of
// all threads. Only the main thread watches: Python hands KeyboardInterrupt
// to no other thread, so work on other threads goes on.

namespace vv::py {

class InterruptWatch {
 public:
  InterruptWatch();

  // Whether SIGINT reaches the interrupt count during this watch: this is
  // the main thread and a real handler was there to stand in front of.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace vv::py
