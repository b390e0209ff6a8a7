/*
 * Keeps the best `limit` of the candidates offered to it. Each candidate sits in a slot of kept_,
 * with its codes at slot * width in codes_, and heap_ holds the kept slot numbers as a heap whose
 * front is the worst. offer writes each candidate into the slot just past the heap, then pushes it
 * while there is room, or copies it over the worst's slot when it comes before the worst. take
 * orders the heap best first and empties it.
 */
#include "view/operations/keyed_top.h"

#include <algorithm>
#include <compare>
#include <utility>

#include "table/utils/work_limits.h"

namespace vv {

KeyedTop::KeyedTop(std::vector<bool> descending, size_t limit) : descending_(std::move(descending)), limit_(limit) {}

bool KeyedTop::before(size_t a, size_t b) const {
  const size_t width = descending_.size();
  const KeyCode* x = codes_.data() + a * width;
  const KeyCode* y = codes_.data() + b * width;
  for (size_t k = 0; k < width; ++k) {
    std::strong_ordering order = x[k].order_class <=> y[k].order_class;
    if (order == 0) order = x[k].code <=> y[k].code;
    if (order != 0) return descending_[k] ? order > 0 : order < 0;
  }
  // Candidates equal in every key fall back to offer order: with equal codes, index 3 comes before
  // index 7.
  return kept_[a].index < kept_[b].index;
}

void KeyedTop::offer(uint64_t index, const KeyCode* codes, uint64_t left, uint64_t right) {
  if (limit_ == 0) return;
  const size_t width = descending_.size();
  const auto worse = [this](uint32_t a, uint32_t b) { return before(a, b); };
  // The candidate goes into the slot past the kept ones.
  const size_t staged = heap_.size();
  // The heap never exceeds limit_, so there are at most limit_ + 1 slots, and they are resized
  // only while the heap fills.
  if (kept_.size() <= staged) {
    kept_.resize(staged + 1);
    codes_.resize((staged + 1) * width);
  }
  kept_[staged] = {index, left, right};
  std::copy(codes, codes + width, codes_.begin() + static_cast<std::ptrdiff_t>(staged * width));
  if (heap_.size() < limit_) {
    heap_.push_back(static_cast<uint32_t>(staged));
    std::push_heap(heap_.begin(), heap_.end(), worse);
    return;
  }
  // A candidate tied with the worst on every key has a later index, so it is turned away, as
  // turns_away predicts.
  if (!before(staged, heap_.front())) return;
  // The worst kept one leaves; its slot takes the candidate.
  std::pop_heap(heap_.begin(), heap_.end(), worse);
  const uint32_t freed = heap_.back();
  // The heap keeps its size; push_heap puts the freed slot, now holding the candidate, back in
  // place.
  kept_[freed] = kept_[staged];
  std::copy_n(codes_.begin() + static_cast<std::ptrdiff_t>(staged * width), width,
              codes_.begin() + static_cast<std::ptrdiff_t>(freed * width));
  std::push_heap(heap_.begin(), heap_.end(), worse);
}

std::optional<std::vector<KeyedTop::Kept>> KeyedTop::take() {
  const auto worse = [this](uint32_t a, uint32_t b) { return before(a, b); };
  // Each step moves the worst of the heap's rest behind it: the kept slots
  // end up best first.
  PollEvery poll;
  for (size_t end = heap_.size(); end > 1; --end) {
    std::pop_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(end), worse);
    if (!poll.step()) return std::nullopt;
  }
  std::vector<Kept> out;
  out.reserve(heap_.size());
  for (uint32_t slot : heap_) out.push_back(kept_[slot]);
  heap_.clear();
  return out;
}

}  // namespace vv
