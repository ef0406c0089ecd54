// Clang thread-safety annotations; empty on compilers without them.
#pragma once

#if defined(__clang__)
// Each TVX_ macro below expands through this one, so a Clang build turns it into the matching
// thread-safety attribute that the analysis checks.
#define TVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile unchanged and lock discipline is
// checked only in Clang builds.
#define TVX_THREAD_ANNOTATION(x)
#endif

#define TVX_CAPABILITY(x) TVX_THREAD_ANNOTATION(capability(x))
// Marks a type whose constructor acquires and whose destructor releases a capability, so the lock
// is tracked for the object's scope.
#define TVX_SCOPED_CAPABILITY TVX_THREAD_ANNOTATION(scoped_lockable)
#define TVX_GUARDED_BY(x) TVX_THREAD_ANNOTATION(guarded_by(x))
#define TVX_PT_GUARDED_BY(x) TVX_THREAD_ANNOTATION(pt_guarded_by(x))
// Takes several capabilities at once; a caller must hold every one listed.
#define TVX_REQUIRES(...) TVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TVX_ACQUIRE(...) TVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TVX_RELEASE(...) TVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TVX_EXCLUDES(...) TVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TVX_ACQUIRED_AFTER(...) TVX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TVX_ASSERT_CAPABILITY(x) TVX_THREAD_ANNOTATION(assert_capability(x))
#define TVX_NO_THREAD_SAFETY_ANALYSIS TVX_THREAD_ANNOTATION(no_thread_safety_analysis)
