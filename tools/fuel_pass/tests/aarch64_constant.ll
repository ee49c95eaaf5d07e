; AArch64 builds a 64-bit constant from four moves; the pass loads each signature constant with
; one PC-relative literal load instead (`ldr x, =K`), at the end of a loop's preheader when the
; block is in a loop, and gives a function without a section of its own one, so the literal pool
; lies within the load's reach. Other targets keep the immediate.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=aarch64-linux-gnu < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -mtriple=aarch64-linux-gnu < %s | llc -mtriple=aarch64-linux-gnu -O2 -o - | FileCheck %s --check-prefix=ASM
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=x86_64-linux-gnu < %s | FileCheck %s --check-prefix=X86

declare void @ext(i32)

; CHECK-LABEL: define void @once(
; CHECK-SAME: section ".text.once"
; CHECK: %[[K:[0-9]+]] = call i64 asm "ldr $0, =0x{{[0-9a-f]+}}", "=r"()
; CHECK: xor i64 %{{[0-9]+}}, %[[K]]
; CHECK: call void @ext(
; The flush before the call: one pair load, the literal load, add, eor, one pair store.
; ASM-LABEL: once:
; ASM-NOT: movk
; ASM: ldr x{{[0-9]+}}, .Ltmp
; ASM-NOT: movk
; ASM: ldp [[FUEL:x[0-9]+]], [[SIGNATURE:x[0-9]+]], [[[RECORD:x[0-9]+]]]
; ASM-NEXT: add [[FUEL]], [[FUEL]], #2
; ASM-NEXT: eor [[SIGNATURE]], [[SIGNATURE]], x{{[0-9]+}}
; ASM-NEXT: stp [[FUEL]], [[SIGNATURE]], [[[RECORD]]]
; ASM-NEXT: bl ext
; X86-LABEL: define void @once(
; X86-NOT: asm
; X86: xor i64 %{{[0-9]+}}, {{-?[0-9]+}}
; X86-NEXT: store i64
; X86-NEXT: call void @ext(
define void @once(i32 %x) {
  call void @ext(i32 %x)
  ret void
}

; Blocks in a loop: the constants are loaded once, before the loop, and no block builds one.
; CHECK-LABEL: define i32 @loop_paths(
; CHECK: entry:
; CHECK: call i64 asm "ldr $0, =0x
; CHECK: br label %head
; CHECK: head:
; CHECK-NOT: asm
; CHECK: exit:
; ASM-LABEL: loop_paths:
; ASM-NOT: movk
; ASM: .Lfunc_end1:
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
