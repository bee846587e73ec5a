/*
 * Keeps one shared byte total: Take adds only within the limit, Add forces past it, Give
 * subtracts, and TBudgetWait counts a charge's bytes as waiting while it lives.
 */
#include "core/memory_budget.hpp"

namespace vexa {

bool TMemoryBudget::Take(size_t bytes) {
  size_t now = held_.load();
  do {
    // now > limit_ is tested first so limit_ - now cannot wrap; limit 100, held 90, bytes 20
    // fails. A failed exchange reloads now and retests.
    if (now > limit_ || bytes > limit_ - now) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes));
  return true;
}

bool TMemoryCharge::GrowTo(size_t bytes) {
  if (bytes <= charged_) return true;
  if (budget_ && !budget_->Take(bytes - charged_)) return false;
  charged_ = bytes;
  return true;
}

void TMemoryCharge::TakeOver(TMemoryCharge& from) {
  if (&from == this || from.budget_ != budget_) return;
  charged_ += from.charged_;
  from.charged_ = 0;
}

void TMemoryCharge::ForceTo(size_t bytes) {
  if (bytes <= charged_) return;
  if (budget_) budget_->Add(bytes - charged_);
  charged_ = bytes;
}

void TMemoryCharge::ShrinkTo(size_t bytes) {
  if (bytes >= charged_) return;
  if (budget_) budget_->Give(charged_ - bytes);
  charged_ = bytes;
}

void TMemoryCharge::Release() {
  if (budget_ && charged_) budget_->Give(charged_);
  charged_ = 0;
}

TBudgetWait::TBudgetWait(TMemoryBudget& budget, TMemoryCharge& charge)
    : budget_(budget), counted_(charge.Charged()) {
  // counted_ is fixed here, so the destructor subtracts exactly what was added even if the charge
  // changes meanwhile.
  budget_.waiting_.fetch_add(counted_);
}

TBudgetWait::~TBudgetWait() { budget_.waiting_.fetch_sub(counted_); }

}  // namespace vexa
