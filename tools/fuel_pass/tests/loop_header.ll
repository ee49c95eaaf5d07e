; A loop that neither calls nor returns commits at its header once the thread's pending fuel
; reaches the threshold, the same test as the simple form's. In such a loop the test reads a
; register alone: the preheader takes what the thread's word holds into it (and clears the word).
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s
; The simple form updates the words in memory and tests the thread's fuel word.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -fuel-per-block-memory -S < %s | FileCheck %s --check-prefix=MEMORY

@sink = global i32 0

; CHECK-LABEL: define void @forever(
; CHECK: entry:
; CHECK: %[[WORD:[0-9]+]] = call align 8 ptr @llvm.threadlocal.address.p0(ptr align 8 @__thread_local_fuel_used)
; CHECK: %[[HELD:[0-9]+]] = load i64, ptr %[[WORD]]
; CHECK-NEXT: %[[TAKEN:[0-9]+]] = add i64 1, %[[HELD]]
; CHECK-NEXT: store i64 0, ptr %[[WORD]]
; CHECK-NEXT: br label %loop
; CHECK: loop:
; CHECK: %[[START:[0-9a-z.]+]] = phi i64 [ %[[TAKEN]], %entry ]
; CHECK: %[[PENDING:[0-9a-z.]+]] = add i64 %{{[0-9a-z.]+}}, 4
; CHECK: icmp sge i64 %[[PENDING]], 1048576
; CHECK: call void @__commit_tls()
; CHECK-NOT: icmp sge
; CHECK-NOT: __commit_tls
; CHECK-NOT: {{^}}  ret
; CHECK: {{^}}}
; MEMORY-LABEL: define void @forever(
; MEMORY: loop:
; MEMORY: store i64
; MEMORY: store i64
; MEMORY: %[[WORD:[0-9]+]] = load volatile i64, ptr
; MEMORY-NEXT: icmp sge i64 %[[WORD]], 1048576
; MEMORY: call void @__commit_tls()
; MEMORY-NOT: {{^}}  ret
; MEMORY: {{^}}}
define void @forever() {
entry:
  br label %loop
loop:
  %v = load volatile i32, ptr @sink
  %w = add i32 %v, 1
  store volatile i32 %w, ptr @sink
  br label %loop
}

; A loop that calls a routine of the runtime's which only charges the thread's word needs no
; flush before it, but its test must see the charges: it adds the word to the register at every
; test, and the preheader leaves the word alone.
declare i64 @strlen(ptr)
; CHECK-LABEL: define void @measures_forever(
; CHECK: entry:
; CHECK-NOT: store i64 0
; CHECK: loop:
; CHECK: %[[HELD:[0-9]+]] = load i64, ptr
; CHECK-NEXT: %[[ALL:[0-9]+]] = add i64 %[[HELD]], %{{[0-9a-z.]+}}
; CHECK-NEXT: icmp sge i64 %[[ALL]], 1048576
; CHECK: call void @__commit_tls()
; CHECK-NEXT: br label
; CHECK-NOT: store i64
; CHECK: call i64 @__pelmo_rt_strlen(
define void @measures_forever(ptr %s) {
entry:
  br label %loop
loop:
  %n = call i64 @strlen(ptr %s)
  br label %loop
}
