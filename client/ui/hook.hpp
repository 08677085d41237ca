// The replaceable operations through which add-ons wrap the client's pages.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velso::client {

// One replaceable operation: calls go through the newest wrapper, and a
// wrapper receives the operation it replaces (the built-in one or an earlier
// wrapper). Changed and called on the UI thread.
template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Op = std::function<R(A...)>;
  explicit Hook(Op builtin) : op_(std::move(builtin)) {}
  void wrap(const std::function<Op(Op inner)>& wrapper) { op_ = wrapper(op_); }
  void replace(Op op) {
    op_ = std::move(op);
    tags_.clear();
  }
  // The same, marking the new entry with the add-on's tag; a replacement
  // drops the tags of the chain it replaces.
  void wrap(const std::string& tag, const std::function<Op(Op inner)>& wrapper) {
    wrap(wrapper);
    tags_.push_back(tag);
  }
  void replace(const std::string& tag, Op op) {
    replace(std::move(op));
    tags_.push_back(tag);
  }
  // Whether an entry of the current chain carries the tag.
  bool carries(const std::string& tag) const {
    for (const auto& t : tags_)
      if (t == tag) return true;
    return false;
  }
  R operator()(A... args) const {
    Op op = op_;  // a wrapper installed during the call applies to the next one
    return op(std::forward<A>(args)...);
  }

 private:
  Op op_;
  std::vector<std::string> tags_;
};

}  // namespace velso::client
