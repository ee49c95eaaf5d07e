; What a function's blocks add up stays in SSA values: the thread's words are read and written
; only right before a call that needs them (flushed once per block: nothing is pending after the
; first) and by the commit, which takes the amounts from registers. The words' addresses are
; taken once per function.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s

declare void @ext(i32)
declare i32 @pure(i32) nounwind memory(none)

; A call-free diamond: the join's own amounts fold into the constants of the paths into it, and
; nothing touches the thread's words before the commit, which has fuel to commit on every path.
; CHECK-LABEL: define i32 @branchy(
; CHECK: call align 8 ptr @llvm.threadlocal.address.p0(ptr align 8 @__thread_local_fuel_used)
; CHECK-NOT: @llvm.threadlocal.address
; CHECK-NOT: store
; CHECK: join:
; CHECK-NEXT: %[[SIG:[0-9]+]] = phi i64 [ {{-?[0-9]+}}, %big ], [ {{-?[0-9]+}}, %small ]
; CHECK-NEXT: %[[FUEL:[0-9]+]] = phi i64 [ 6, %big ], [ 5, %small ]
; CHECK-NOT: store
; CHECK-NOT: call
; CHECK: add i64 %{{[0-9]+}}, %[[FUEL]]
; CHECK-NEXT: load i64
; CHECK-NEXT: xor i64 %{{[0-9]+}}, %[[SIG]]
; CHECK-NOT: store
; CHECK-NEXT: br label %commit.fuel
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
define i32 @branchy(i32 %x) {
entry:
  %c = icmp sgt i32 %x, 3
  br i1 %c, label %big, label %small
big:
  %m = mul i32 %x, 7
  br label %join
small:
  br label %join
join:
  %r = phi i32 [ %m, %big ], [ %x, %small ]
  %s = add i32 %r, 1
  ret i32 %s
}

; Flushed before ext(1), not again before @pure or ext(3) in the same block, again before ext(2). Each word is read, updated
; and written in turn (x86-64 makes that one read-modify-write each; AArch64 pairs the two).
; CHECK-LABEL: define void @calls(
; CHECK: load i64
; CHECK-NEXT: add i64 %{{[0-9]+}}, 5
; CHECK-NEXT: store i64
; CHECK-NEXT: load i64
; CHECK-NEXT: xor i64
; CHECK-NEXT: store i64
; CHECK-NEXT: call void @ext(i32 1)
; CHECK-NEXT: call i32 @pure(i32 0)
; CHECK-NEXT: call void @ext(i32 3)
; CHECK: then:
; CHECK: xor i64
; CHECK-NEXT: store i64
; CHECK-NEXT: call void @ext(i32 2)
define void @calls(i32 %x) {
entry:
  call void @ext(i32 1)
  %p = call i32 @pure(i32 0)
  call void @ext(i32 3)
  %c = icmp ne i32 %x, 0
  br i1 %c, label %then, label %done
then:
  call void @ext(i32 2)
  br label %done
done:
  ret void
}

; Two blocks that always run one after the other, with nothing reading the pending amounts
; between them, make one update: costs added, constants combined.
; CHECK-LABEL: define i32 @chain(
; CHECK: exit:
; CHECK-NEXT: br label %tail
; CHECK: tail:
; CHECK-NEXT: add i64 %{{[0-9a-z.]+}}, 3
; CHECK-NEXT: xor i64 %{{[0-9a-z.]+}}, {{-?[0-9]+}}
; CHECK-NEXT: %t = add i32 %j, 5
define i32 @chain(i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %j, %loop ]
  %j = add i32 %i, 1
  %c = icmp slt i32 %j, %n
  br i1 %c, label %loop, label %exit
exit:
  br label %tail
tail:
  %t = add i32 %j, 5
  ret i32 %t
}

; A block whose amounts only the blocks after it read (body) is folded into each of them, and a
; join (latch) into the paths into it: every path through the loop's body makes one update,
; with the costs of body (3), its own block (2 or 3) and latch (3).
; CHECK-LABEL: define i32 @loop_paths(
; CHECK: body:
; CHECK-NOT: xor i64
; CHECK: even:
; CHECK-NEXT: add i64 %{{[0-9a-z.]+}}, 8
; CHECK-NEXT: xor i64 %{{[0-9a-z.]+}}, {{-?[0-9]+}}
; CHECK-NEXT: %a = add i32 %acc, %x
; CHECK: uneven:
; CHECK-NEXT: add i64 %{{[0-9a-z.]+}}, 9
; CHECK-NEXT: xor i64 %{{[0-9a-z.]+}}, {{-?[0-9]+}}
; CHECK-NEXT: %b = mul i32 %acc, 3
; CHECK: latch:
; CHECK-NOT: xor i64
; CHECK: br i1 %d, label %head, label %exit
define i32 @loop_paths(i32 %n, i32 %x) {
entry:
  br label %head
head:
  %i = phi i32 [ 0, %entry ], [ %j, %latch ]
  %acc = phi i32 [ 0, %entry ], [ %acc2, %latch ]
  br label %body
body:
  %odd = and i32 %i, 1
  %c = icmp eq i32 %odd, 0
  br i1 %c, label %even, label %uneven
even:
  %a = add i32 %acc, %x
  br label %latch
uneven:
  %b = mul i32 %acc, 3
  %b2 = sub i32 %b, %x
  br label %latch
latch:
  %acc2 = phi i32 [ %a, %even ], [ %b2, %uneven ]
  %j = add i32 %i, 1
  %d = icmp slt i32 %j, %n
  br i1 %d, label %head, label %exit
exit:
  ret i32 %acc2
}

; A join whose path from `head` brings an amount that `common` reads too: the unlikely edge gets a
; block of its own with the join's update, and `common` folds the join's update into its own, so
; the common path through the loop makes one update between the header and the latch, not two.
; CHECK-LABEL: define void @join_with_shared_amount(
; CHECK: .join_crit_edge:
; CHECK-NEXT: xor i64 %signature.pending.{{[0-9]+}}, {{-?[0-9]+}}
; CHECK-NEXT: add i64 %fuel.pending.{{[0-9]+}}, 3
; CHECK-NEXT: br label %join
; CHECK: common:
; CHECK-NEXT: add i64 %fuel.pending.{{[0-9]+}}, 5
; CHECK-NEXT: xor i64
; CHECK-NEXT: store volatile i32 2
; CHECK: join:
; CHECK-NEXT: phi i64
; CHECK-NEXT: phi i64
; CHECK-NEXT: %i1 = add i32 %i, 1
define void @join_with_shared_amount(ptr %p, i32 %n) {
entry:
  br label %head
head:
  %i = phi i32 [ 0, %entry ], [ %i1, %join ]
  %v = load volatile i32, ptr %p
  %c = icmp eq i32 %v, 0
  br i1 %c, label %join, label %common, !prof !0
common:
  store volatile i32 2, ptr %p
  br label %join
join:
  %i1 = add i32 %i, 1
  %d = icmp slt i32 %i1, %n
  br i1 %d, label %head, label %exit
exit:
  ret void
}

; The runtime's leaves (a routine that only charges the thread's word, a release of the accounted
; front) need no flush: the amounts stay in registers across them. Operator new, which may raise,
; and qsort, which calls back, are flushed before.
; CHECK-LABEL: define void @leaves(
; CHECK-NOT: store i64
; CHECK: call i64 @__pelmo_rt_strlen(
; CHECK-NOT: store i64
; CHECK: call void @__pelmo_accounted__ZdlPvm(
; CHECK: store i64
; CHECK: store i64
; CHECK-NEXT: call ptr @__pelmo_accounted__Znwm(
; CHECK: next:
; CHECK: store i64
; CHECK: store i64
; CHECK-NEXT: call void @__pelmo_rt_qsort(
declare i64 @strlen(ptr)
declare void @qsort(ptr, i64, i64, ptr)
declare void @_ZdlPvm(ptr, i64)
declare ptr @_Znwm(i64)
define void @leaves(ptr %s, ptr %f) {
  %n = call i64 @strlen(ptr %s)
  call void @_ZdlPvm(ptr %s, i64 %n)
  %p = call ptr @_Znwm(i64 %n)
  br label %next
next:
  call void @qsort(ptr %p, i64 %n, i64 4, ptr %f)
  ret void
}

; A helper that the optimiser found to touch no memory commits once metered: its call is flushed
; like any other, and neither it nor the call keeps the stale memory and willreturn attributes.
; CHECK-LABEL: define i32 @helper(
; CHECK-SAME: #[[HELPER:[0-9]+]]
; CHECK-LABEL: define i32 @uses_helper(
; CHECK: store i64
; CHECK: store i64
; CHECK-NEXT: %r = call i32 @helper(i32 %a) #[[HELPER]]{{$}}
; CHECK-LABEL: define i32 @uses_pure(
; CHECK: store i64
; CHECK: store i64
; CHECK-NEXT: %r = call i32 @pure(i32 %a)
; CHECK: attributes #[[HELPER]] = { nounwind }
define i32 @helper(i32 %x) nounwind willreturn memory(none) {
  %y = mul i32 %x, %x
  ret i32 %y
}
define i32 @uses_helper(i32 %x) {
  %a = add i32 %x, 1
  %r = call i32 @helper(i32 %a) nounwind willreturn memory(none)
  %b = add i32 %r, 2
  ret i32 %b
}
; A declared function may be metered in another translation unit, whatever its attributes say.
define i32 @uses_pure(i32 %x) {
  %a = add i32 %x, 1
  %r = call i32 @pure(i32 %a)
  %b = add i32 %r, 2
  ret i32 %b
}

!0 = !{!"branch_weights", i32 1, i32 2000}
