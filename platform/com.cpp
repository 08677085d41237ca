// COM apartment of the UI thread (see com.hpp).
#include "platform/com.hpp"

#ifdef _WIN32
#include <objbase.h>
#endif

namespace velso::platform {

#ifdef _WIN32
ComApartment::ComApartment() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  initialised_ = SUCCEEDED(hr);  // S_FALSE (already initialised) also needs its CoUninitialize
}
ComApartment::~ComApartment() {
  if (initialised_) CoUninitialize();
}
#else
ComApartment::ComApartment() = default;
ComApartment::~ComApartment() = default;
#endif

}  // namespace velso::platform
