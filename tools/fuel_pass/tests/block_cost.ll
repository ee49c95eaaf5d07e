; A block costs its own instructions (phis, debug and lifetime markers aside); a block that only
; returns has nothing to count and carries no metering, but its function still commits.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s

; CHECK-LABEL: define void @empty(
; CHECK-NOT: xor i64
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
define void @empty() {
  ret void
}

; CHECK-LABEL: define i32 @ident(
; CHECK-NOT: xor i64
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret i32 %x
define i32 @ident(i32 %x) {
  ret i32 %x
}

; alloca, add, ret: 3; the lifetime markers count nothing
; CHECK-LABEL: define i32 @inc(
; CHECK: %[[SPENT:[0-9]+]] = add i64 %{{[0-9]+}}, 3
; CHECK-NEXT: load i64
; CHECK-NEXT: %[[MIXED:[0-9]+]] = xor i64 %{{[0-9]+}}, {{-?[0-9]+}}
; CHECK-NOT: add i64 %{{[0-9]+}}, {{[0-9]+}}
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining, i64 %[[SPENT]]
; CHECK: atomicrmw xor ptr @pelmo_word_runtime_signature, i64 %[[MIXED]]
; CHECK: ret i32 %y
define i32 @inc(i32 %x) {
  %a = alloca i32
  call void @llvm.lifetime.start.p0(i64 4, ptr %a)
  call void @llvm.lifetime.end.p0(i64 4, ptr %a)
  %y = add i32 %x, 1
  ret i32 %y
}

declare void @llvm.lifetime.start.p0(i64, ptr)
declare void @llvm.lifetime.end.p0(i64, ptr)
