// Whether this test binary runs under AddressSanitizer or ThreadSanitizer, whose shadow
// memory and allocators make resident-memory and address-space figures meaningless and keep
// freed memory themselves: the tests that measure those skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WEB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WEB_SANITIZED 1
#endif
#endif

namespace testsupport {

#ifdef WEB_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
