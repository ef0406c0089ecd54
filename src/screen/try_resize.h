// Working buffers of the scaler and the encoder, sized once per call.
// Allocation failure is an answer for the caller (as "none" or "not enough
// memory"), so it is turned into false here instead of leaving the module.
// Any thread.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace tolvex {

template <class T>
bool try_resize(std::vector<T>& buffer, size_t n) {
  try {
    buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace tolvex
