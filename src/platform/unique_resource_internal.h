// One owner for every kind of OS handle the backends hold (kernel handles, search handles,
// WinHTTP handles, file descriptors): the resource is closed exactly once, on every path.
#pragma once

#include <utility>

namespace platform::detail {

// Traits name the handle type, the value an empty owner holds, which values are open
// resources and how one is closed:
//   struct FdTraits {
//     using Handle = int;
//     static constexpr Handle kNone = -1;
//     static bool Valid(Handle h) { return h >= 0; }
//     static void Close(Handle h) { ::close(h); }
//   };
template <class Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() = default;
  explicit UniqueResource(Handle h) : h_(h) {}
  UniqueResource(UniqueResource&& o) noexcept : h_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Handle get() const { return h_; }
  explicit operator bool() const { return Traits::Valid(h_); }
  // Gives up ownership without closing.
  Handle release() { return std::exchange(h_, Traits::kNone); }
  // Closes the resource held, if any, and takes h.
  void reset(Handle h = Traits::kNone) {
    if (Traits::Valid(h_)) Traits::Close(h_);
    h_ = h;
  }

 private:
  Handle h_ = Traits::kNone;
};

}  // namespace platform::detail
