; The simple form (-fuel-per-block-memory) updates both thread words in memory in every block,
; through the two words' own addresses, and calls __commit_tls right before every return.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -fuel-per-block-memory -S < %s | FileCheck %s

; CHECK: @__thread_local_fuel_used = external hidden thread_local(initialexec) global i64, align 8
; CHECK: @__thread_local_runtime_signature = external hidden thread_local(initialexec) global i64, align 8

; CHECK-LABEL: define i32 @pick(
; CHECK: %[[FUEL:[0-9]+]] = call align 8 ptr @llvm.threadlocal.address.p0(ptr align 8 @__thread_local_fuel_used)
; CHECK-NEXT: %[[SIG:[0-9]+]] = call align 8 ptr @llvm.threadlocal.address.p0(ptr align 8 @__thread_local_runtime_signature)
; CHECK: load i64, ptr %[[FUEL]]
; CHECK-NEXT: add i64 %{{[0-9]+}}, 2
; CHECK-NEXT: store i64 %{{[0-9]+}}, ptr %[[FUEL]]
; CHECK-NEXT: load i64, ptr %[[SIG]]
; CHECK-NEXT: xor i64
; CHECK-NEXT: store i64 %{{[0-9]+}}, ptr %[[SIG]]
; CHECK: one:
; CHECK-NEXT: load i64, ptr %[[FUEL]]
; CHECK-NEXT: add i64 %{{[0-9]+}}, 2
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret i32 %y
; CHECK: two:
; CHECK-NOT: load i64
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret i32 0
; CHECK-NOT: atomicrmw
define i32 @pick(i32 %x) {
entry:
  %c = icmp eq i32 %x, 0
  br i1 %c, label %two, label %one
one:
  %y = add i32 %x, 1
  ret i32 %y
two:
  ret i32 0
}
