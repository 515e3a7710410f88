// Clang's thread-safety annotations: which lock guards which member, and which lock a
// function expects held. Clang checks them at compile time (-Wthread-safety, the clang
// build of scripts/test.sh); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VEXLIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXLIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEXLIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEXLIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEXLIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEXLIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEXLIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEXLIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VEXLIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEXLIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VEXLIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEXLIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VEXLIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEXLIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VEXLIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VEXLIN_THREAD_ANNOTATION(no_thread_safety_analysis)
