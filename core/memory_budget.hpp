#pragma once
// One bound on the memory that clients make the server hold at once, summed
// over all connections: request bodies and WebSocket messages in progress,
// and what waits to be sent to WebSocket clients.
// Each holder takes its share through a TMemoryCharge, which gives it back
// when it is released or goes away.

#include <atomic>
#include <cstddef>

namespace vexa {

class TMemoryBudget {
 public:
  explicit TMemoryBudget(size_t limit) : limit_(limit) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // Set before any charge is taken.
  void SetLimit(size_t bytes) { limit_ = bytes; }
  size_t Limit() const { return limit_; }
  // Bytes charged now, over all holders.
  size_t Held() const { return held_.load(); }
  // Of those, the bytes whose holders are waiting for more of the budget
  // (see TBudgetWait): a wait among them alone would never end.
  size_t HeldByWaiters() const { return waiting_.load(); }

 private:
  friend class TMemoryCharge;
  // Adds `bytes` unless the sum would pass the limit.
  bool Take(size_t bytes);
  void Add(size_t bytes) { held_.fetch_add(bytes); }
  void Give(size_t bytes) { held_.fetch_sub(bytes); }

  size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> waiting_{0};
  friend class TBudgetWait;
};

// The share of one holder (a request, a WebSocket connection). Without a
// budget every growth succeeds.
class TMemoryCharge {
 public:
  explicit TMemoryCharge(TMemoryBudget* budget) : budget_(budget) {}
  ~TMemoryCharge() { Release(); }
  TMemoryCharge(const TMemoryCharge&) = delete;
  TMemoryCharge& operator=(const TMemoryCharge&) = delete;

  // Raises the share to `bytes`; false, holding what it held, when the sum
  // over all holders would pass the budget. A smaller `bytes` changes nothing.
  bool GrowTo(size_t bytes);
  // Takes over `from`'s share at no cost, leaving `from` with nothing: the
  // bytes it covered change holder, not size. A charge on another budget
  // is left as it is.
  void TakeOver(TMemoryCharge& from);
  // Raises the share to `bytes` even past the budget's limit.
  void ForceTo(size_t bytes);
  // Gives back what lies above `bytes`.
  void ShrinkTo(size_t bytes);
  // Gives the whole share back.
  void Release();
  size_t Charged() const { return charged_; }

 private:
  TMemoryBudget* budget_;
  size_t charged_ = 0;
};

// Counts `charge`'s share (as it is when the wait begins) as held by a
// waiter for as long as the wait lives.
class TBudgetWait {
 public:
  TBudgetWait(TMemoryBudget& budget, TMemoryCharge& charge);
  ~TBudgetWait();
  TBudgetWait(const TBudgetWait&) = delete;
  TBudgetWait& operator=(const TBudgetWait&) = delete;

 private:
  TMemoryBudget& budget_;
  size_t counted_;
};

}  // namespace vexa
