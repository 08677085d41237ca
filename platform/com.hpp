// COM for the UI thread: a single-threaded apartment on Windows for the
// object's lifetime; nothing elsewhere. A failure is only recorded.
#pragma once

namespace velso::platform {

class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

}  // namespace velso::platform
