#pragma once

// Clang's thread-safety attributes. The tsan build compiles with
// -Wthread-safety -Werror, so a field marked GUARDED_BY(mu_) touched without
// mu_ held fails that build; other compilers see empty macros.
//
// libstdc++'s std::mutex and lock types carry no attributes: guard annotated
// fields with commons::sync::Mutex / RWMutex and their scoped locks.

#if defined(__clang__)
#define LW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) LW_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) LW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LW_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) LW_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) LW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LW_THREAD_ANNOTATION(no_thread_safety_analysis)
