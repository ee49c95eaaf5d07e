; Every normal return of a metered function commits right before it; functions that end in
; `unreachable` (a call that never returns) or unwind with `resume` do not.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s
; On AArch64 the commits stay calls of __commit_tls, after a flush of the pending amounts into the
; thread's words (its atomics would be calls of the outline-atomics helpers if written out).
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=aarch64-linux-gnu < %s | FileCheck %s --check-prefix=A64
; On x86-64 the budget's subtraction is one locked instruction whose flags decide (jl: old < spent
; in exact arithmetic), without the old value's round trip through a register.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=x86_64-linux-gnu < %s | FileCheck %s --check-prefix=X64

declare void @abort() noreturn nounwind
declare void @may_throw()
declare i32 @__gxx_personality_v0(...)

; CHECK-LABEL: define i32 @two_returns(
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
; CHECK: atomicrmw xor ptr @pelmo_word_runtime_signature
; CHECK: commit.done:
; CHECK-NEXT: store i64 0, ptr
; CHECK-NEXT: ret i32 1
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
; CHECK: atomicrmw xor ptr @pelmo_word_runtime_signature
; CHECK: commit.done{{[0-9]+}}:
; CHECK-NEXT: store i64 0, ptr
; CHECK-NEXT: ret i32 0
; CHECK-NOT: atomicrmw
; CHECK: }
; X64-LABEL: define i32 @two_returns(
; X64: br i1 %{{[0-9]+}}, label %commit.fuel, label %commit.signature
; X64: commit.fuel:
; X64-NEXT: callbr void asm sideeffect "lock subq $1, $0\0A\09jl ${2:l}", "*m,r,!i,~{memory},~{dirflag},~{fpsr},~{flags}"(ptr elementtype(i64) @pelmo_word_fuel_remaining, i64 %{{[0-9]+}})
; X64-NEXT: to label %commit.signature [label %commit.exhausted]
; X64: commit.exhausted:
; X64: call void @__pelmo_fuel_exhausted()
; X64-NOT: atomicrmw sub
; X64: atomicrmw xor ptr @pelmo_word_runtime_signature
; A64-LABEL: define i32 @two_returns(
; A64-NOT: atomicrmw
; A64: one:
; A64: store i64 %{{[0-9]+}}, ptr
; A64: store i64 %{{[0-9]+}}, ptr
; A64-NEXT: call void @__commit_tls()
; A64-NEXT: ret i32 1
; A64: call void @__commit_tls()
; A64-NEXT: ret i32 0
; A64-NOT: atomicrmw
; A64: }
define i32 @two_returns(ptr %p) {
entry:
  %v = load volatile i32, ptr %p
  %c = icmp ne i32 %v, 0
  br i1 %c, label %one, label %zero
one:
  ret i32 1
zero:
  store volatile i32 3, ptr %p
  ret i32 0
}

; CHECK-LABEL: define void @dies(
; CHECK-NOT: __commit_tls
; CHECK-NOT: atomicrmw
; CHECK: unreachable
define void @dies() {
  call void @abort()
  unreachable
}

; The unwinding path keeps its pending amounts in the thread's words (flushed before `resume`)
; for the next return to commit.
; CHECK-LABEL: define i32 @guarded(
; CHECK: invoke void @may_throw()
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
; CHECK: ret i32 1
; CHECK: landingpad
; CHECK-NOT: atomicrmw
; CHECK-NOT: __commit_tls
; CHECK: store i64 %{{.*}}, ptr %{{.*}}
; CHECK-NOT: atomicrmw
; CHECK-NOT: __commit_tls
; CHECK: resume
define i32 @guarded() personality ptr @__gxx_personality_v0 {
entry:
  invoke void @may_throw() to label %ok unwind label %pad
ok:
  ret i32 1
pad:
  %lp = landingpad { ptr, i32 } cleanup
  resume { ptr, i32 } %lp
}

; The commit tests for pending fuel only where a path may bring none: after a call (whose callee
; may have committed it all) with no cost after it. Where every path adds a cost after the last
; flush, the budget's subtraction is unconditional. Pending fuel is never below zero, so the
; thread's word is left at zero either way.
; CHECK-LABEL: define void @cost_after_call(
; CHECK: call void @may_throw()
; CHECK-NOT: icmp sge
; CHECK: after:
; CHECK-NOT: icmp sge
; CHECK: br label %commit.fuel
; CHECK-LABEL: define void @call_last(
; CHECK: call void @may_throw()
; CHECK: icmp sge i64 %{{[0-9]+}}, 1
; CHECK: br i1 %{{[0-9]+}}, label %commit.fuel, label %commit.signature
; CHECK: commit.signature:
; CHECK-NEXT: store i64 0, ptr
define void @cost_after_call(ptr %p) {
entry:
  call void @may_throw()
  br label %after
after:
  store volatile i32 1, ptr %p
  ret void
}

define void @call_last(ptr %p) {
entry:
  store volatile i32 1, ptr %p
  call void @may_throw()
  ret void
}

; A return whose last call is of a function of this module that commits, with nothing added
; since, has nothing to commit: the callee's commit left the thread's words at zero. A call of a
; function defined elsewhere (perhaps not metered) leaves the commit in place; where only some
; paths into a return come from such a call, those paths get a return of their own.
declare void @elsewhere()
define internal void @committing_callee(ptr %p) {
  store volatile i32 1, ptr %p
  ret void
}
; CHECK-LABEL: define void @wraps_committing(
; CHECK: call void @committing_callee(ptr %p)
; CHECK-NEXT: ret void
define void @wraps_committing(ptr %p) {
  store volatile i32 2, ptr %p
  call void @committing_callee(ptr %p)
  ret void
}
; CHECK-LABEL: define void @wraps_elsewhere(
; CHECK: call void @elsewhere()
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
define void @wraps_elsewhere(ptr %p) {
  store volatile i32 2, ptr %p
  call void @elsewhere()
  ret void
}
; CHECK-LABEL: define i32 @some_paths_clear(
; CHECK: calls:
; CHECK: call void @committing_callee(ptr %p)
; CHECK-NEXT: br label %return.clear
; CHECK: return.clear:
; CHECK-NEXT: ret i32 1
; CHECK: done:
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
; CHECK: ret i32 %r
define i32 @some_paths_clear(ptr %p, i1 %c) {
entry:
  br i1 %c, label %calls, label %works
calls:
  call void @committing_callee(ptr %p)
  br label %done
works:
  store volatile i32 3, ptr %p
  br label %done
done:
  %r = phi i32 [ 1, %calls ], [ 2, %works ]
  ret i32 %r
}

; A function that ends in a musttail call commits before that call, and the callee (a routine of
; the runtime's that charges the thread's word, here) runs after it: such a function does not
; leave the words clear, so a return after a call of it keeps its commit.
declare ptr @memcpy(ptr, ptr, i64)
define internal ptr @copies_in_tail(ptr %to, ptr %from, i64 %n) {
  store volatile i32 4, ptr %to
  %r = musttail call ptr @memcpy(ptr %to, ptr %from, i64 %n)
  ret ptr %r
}
; CHECK-LABEL: define void @after_tail_copy(
; CHECK: call ptr @copies_in_tail(
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
define void @after_tail_copy(ptr %to, ptr %from, i64 %n) {
  store volatile i32 2, ptr %to
  %r = call ptr @copies_in_tail(ptr %to, ptr %from, i64 %n)
  ret void
}

; An inline function's body (linkonce_odr) may be another translation unit's copy at run time,
; which a plug-in can make differ (one that ends in a musttail call): a return after a call of it
; keeps its commit.
define linkonce_odr void @inline_callee(ptr %p) {
  store volatile i32 1, ptr %p
  ret void
}
; CHECK-LABEL: define void @wraps_inline(
; CHECK: call void @inline_callee.pelmo_metered(ptr %p)
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
define void @wraps_inline(ptr %p) {
  store volatile i32 2, ptr %p
  call void @inline_callee(ptr %p)
  ret void
}
