; A checking twin's accesses that load and store tracing leaves out each get one range check
; before them: memory intrinsics (source read, destination written, any alignment: flags 2 and
; 3), atomics (written, aligned to their size: flags 5) and loads or stores of sizes other than 1,
; 2, 4, 8 and 16 bytes.
; Accesses of those sizes are the tracing's and get none.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-kernel-access-checks -S < %s | FileCheck %s

declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)
declare void @llvm.memset.p0.i64(ptr, i8, i64, i1)

; CHECK-LABEL: define void @copy(
; CHECK: call void @pelmo_simdev_check_range(ptr %in, i64 %n, i32 2)
; CHECK-NEXT: call void @pelmo_simdev_check_range(ptr %out, i64 %n, i32 3)
; CHECK-NEXT: call void @llvm.memcpy
define void @copy(ptr %out, ptr %in, i64 %n) {
  call void @llvm.memcpy.p0.p0.i64(ptr %out, ptr %in, i64 %n, i1 false)
  ret void
}

; CHECK-LABEL: define void @fill(
; CHECK: call void @pelmo_simdev_check_range(ptr %out, i64 256, i32 3)
; CHECK-NEXT: call void @llvm.memset
define void @fill(ptr %out) {
  call void @llvm.memset.p0.i64(ptr %out, i8 7, i64 256, i1 false)
  ret void
}

; CHECK-LABEL: define i32 @atomics(
; CHECK: call void @pelmo_simdev_check_range(ptr %p, i64 4, i32 5)
; CHECK-NEXT: atomicrmw add
; CHECK: call void @pelmo_simdev_check_range(ptr %q, i64 8, i32 5)
; CHECK-NEXT: cmpxchg
define i32 @atomics(ptr %p, ptr %q) {
  %old = atomicrmw add ptr %p, i32 1 monotonic
  %pair = cmpxchg ptr %q, i64 0, i64 1 monotonic monotonic
  ret i32 %old
}

; CHECK-LABEL: define void @sizes(
; CHECK-NOT: check_range{{.*}}i64 4,
; CHECK: call void @pelmo_simdev_check_range(ptr %p, i64 12, i32 0)
; CHECK-NEXT: load <3 x float>
; CHECK: call void @pelmo_simdev_check_range(ptr %q, i64 32, i32 1)
; CHECK-NEXT: store <8 x float>
; CHECK-NOT: check_range
; CHECK: ret void
define void @sizes(ptr %p, ptr %q) {
  %traced = load i32, ptr %p
  store i32 %traced, ptr %q
  %odd = load <3 x float>, ptr %p
  %wide = shufflevector <3 x float> %odd, <3 x float> poison, <8 x i32> zeroinitializer
  store <8 x float> %wide, ptr %q
  ret void
}
