#include "vorn/codec/value.h"

#include <cstring>

namespace vorn::codec {

std::vector<Val> Val::elements() const {
  std::vector<Val> out;
  out.reserve(size());
  Val e = first();
  for (std::uint32_t i = 0; i < size(); ++i, e = e.after()) out.push_back(e);
  return out;
}

TapeBuilder::TapeBuilder(Tape& tape, Format format, std::string_view input) : tape_(tape) {
  tape_.format_ = format;
  tape_.items_.clear();
  tape_.input_ = input;
  tape_.consumed_ = 0;
  tape_.arena_used_ = 0;
  tape_.arena_cap_ = 0;
  tape_.arena_.reset();
  // Every item takes at least one input byte and records take about four to eight; reserving on
  // that guess saves the regrowth (and its copies) that would otherwise dominate. Untouched
  // capacity costs address space only.
  tape_.items_.reserve(input.size() / 4 + 8);
}

char* TapeBuilder::reserve(std::size_t n) {
  if (!tape_.arena_) {
    // Whatever the arena holds was decoded from the input and is never longer than it.
    tape_.arena_cap_ = tape_.input_.size() + 1;
    tape_.arena_ = std::make_unique<char[]>(tape_.arena_cap_);
  }
  if (tape_.arena_used_ + n > tape_.arena_cap_) return nullptr;
  char* p = tape_.arena_.get() + tape_.arena_used_;
  tape_.arena_used_ += n;
  return p;
}

const char* TapeBuilder::keep(std::string_view bytes) {
  char* p = reserve(bytes.size());
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

void TapeBuilder::finish(std::size_t consumed) { tape_.consumed_ = consumed; }

}  // namespace vorn::codec
