// A gate that work passes into and out of, so that its owner can stop taking new work and wait
// for what is inside to finish: a server's accept loop and its connections enter the server's
// gate, and stopping the server closes it and waits.
//
// Entering a closed gate is refused (the caller does not start its work); closing refuses every
// later entry and `wait` returns once every holder has left. Holders are RAII: leaving happens
// when the holder is dropped (or `leave`s early), on whatever thread that is.
//
// The gate's state sits behind one internal std::mutex held for a few instructions; every call
// is safe from any thread and none blocks the thread. Holders keep that state alive, so a holder
// may outlive the gate it came from (it then leaves a gate nobody waits on).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace vorn::runtime {

namespace asio = boost::asio;

class Gate {
  struct State;

 public:
  // One passage through the gate, held until dropped or `leave`.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&&) noexcept = default;
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { leave(); }

    [[nodiscard]] bool holds() const { return state_ != nullptr; }
    // Leaves now; the holder becomes empty. Does nothing on an empty holder.
    void leave();

   private:
    friend class Gate;
    explicit Holder(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  // A holder, or nothing once the gate is closed.
  [[nodiscard]] std::optional<Holder> enter();
  // Refuses every later entry; returns at once. More than once is the same as once.
  void close();
  // Returns once the gate is closed and every holder has left (at once when that is already so).
  // A cancellation point: cancelled, it throws operation_aborted and the gate stays as it is.
  [[nodiscard]] asio::awaitable<void> wait();
  // `close`, then `wait`.
  [[nodiscard]] asio::awaitable<void> close_and_wait();

  [[nodiscard]] bool is_closed() const;
  // How many holders are inside now; a snapshot, for checks and tests.
  [[nodiscard]] std::size_t holders() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::runtime
