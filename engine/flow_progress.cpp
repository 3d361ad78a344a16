/*
 * Counts a flow's bytes: each call moves done_, total_ and fetched_, and tells rate_ which bytes
 * count toward the speed. fileOffset_ turns the absolute offsets given to reached() and keptUpTo()
 * into increments, so it must be reset whenever a file starts over.
 */
#include "flow_progress.h"

#include <utility>

#include "file_list.h"
#include "progress.h"

namespace quorrel {

void FlowProgress::begin(int64_t total) {
  total_ = total;
  done_ = 0;
  fileOffset_ = 0;
  rate_.begin(total, clock_.now());
}

void FlowProgress::reached(int64_t offset) {
  const int64_t received = progress::newBytes(std::exchange(fileOffset_, offset), offset);
  done_ += received;
  fetched_ += received;
}

void FlowProgress::keptUpTo(int64_t offset) {
  // Offset 300 after 800 were counted gives a step of -500: 500 more bytes join the total while
  // done_ stays, so the bar never moves back.
  const int64_t step = offset - std::exchange(fileOffset_, offset);
  if (step >= 0) {
    done_ += step;
    rate_.skip(step);
  } else {
    // The bytes a discarded copy held are fetched again, as after a refetch.
    total_ = file_list::addSizes(total_, -step);
    rate_.extend(-step);
  }
}

void FlowProgress::refetch(int64_t size) {
  total_ = file_list::addSizes(total_, size);
  rate_.extend(size);
  fileOffset_ = 0;
}

void FlowProgress::arrived(int64_t count) {
  done_ += count;
  fetched_ += count;
}

void FlowProgress::extend(int64_t count) {
  total_ = file_list::addSizes(total_, count);
  rate_.extend(count);
}

void FlowProgress::skip(int64_t count) {
  done_ += count;
  rate_.skip(count);
}

QString FlowProgress::rateText() const {
  rate_.update(done_, clock_.now());
  return rate_.text();
}

}  // namespace quorrel
