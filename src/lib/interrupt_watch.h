#pragma once
// InterruptWatch: lets work that runs on the main thread with the
// interpreter lock released notice SIGINT. Python's own SIGINT handler only
// marks the signal for the interpreter, which runs the Python-level handler
// once the main thread executes Python code again; work in C++ would never
// see it. So a handler of ours stands in front of the one installed: it
// counts the signal (note_interrupt, table/utils/work_limits.h) and then
// calls the handler it replaced, so that Python still marks the signal and
// its handler (the user's own, or the one raising KeyboardInterrupt) runs
// when the caller checks for signals after taking the lock back.
//
// Our handler goes in front only of a real handler function: when SIGINT is
// ignored or left to its default action, a watch does nothing. Once in
// front it stays there between calls (counting a signal that no work
// watches changes nothing), so that a call pays one look at the installed
// action rather than installing and removing ours each time. When Python
// code has set another handler meanwhile (signal.signal), the next watch
// puts ours in front of that one.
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
