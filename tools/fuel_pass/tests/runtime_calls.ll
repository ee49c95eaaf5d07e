; Metered code's C library routines go to their metered versions: calls (with the call-site facts
; of the library routine dropped) and uses as values alike; a module's own definition stays its
; own. Memory intrinsics of unknown or large length become calls of the metered routines, small
; constant ones loads and stores that the block's cost counts.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter < %s | llc -O2 -filetype=obj -o - | llvm-nm-19 -u - | FileCheck %s --check-prefix=OBJECT

declare i64 @strlen(ptr)
declare ptr @memchr(ptr, i32, i64)
declare void @qsort(ptr, i64, i64, ptr)
declare i32 @snprintf(ptr, i64, ptr, ...)
declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)
declare void @llvm.memmove.p0.p0.i64(ptr, ptr, i64, i1)
declare void @llvm.memset.p0.i64(ptr, i8, i64, i1)

; A table of routines, rewritten through the constant.
; CHECK: @searches = global [1 x ptr] [ptr @__pelmo_rt_memchr]
@searches = global [1 x ptr] [ptr @memchr]

; The module's own strcmp is metered code and keeps its name.
; CHECK-LABEL: define i32 @strcmp(
define i32 @strcmp(ptr %a, ptr %b) {
  ret i32 0
}

; CHECK-LABEL: define i64 @routines(
; CHECK: call i64 @__pelmo_rt_strlen(ptr %s)
; CHECK: call ptr @__pelmo_rt_memchr(
; CHECK: call void @__pelmo_rt_qsort(ptr %s, i64 %n, i64 4, ptr @__pelmo_rt_strlen)
; CHECK: call i32 (ptr, i64, ptr, ...) @__pelmo_rt_snprintf(ptr %s, i64 %n, ptr %s, i64 %n)
; CHECK: call i32 @strcmp(
define i64 @routines(ptr %s, i64 %n) {
  %length = call i64 @strlen(ptr %s) #0
  %found = call ptr @memchr(ptr %s, i32 0, i64 %n)
  call void @qsort(ptr %s, i64 %n, i64 4, ptr @strlen)
  %written = call i32 (ptr, i64, ptr, ...) @snprintf(ptr %s, i64 %n, ptr %s, i64 %n)
  %order = call i32 @strcmp(ptr %s, ptr %found)
  ret i64 %length
}

; CHECK-LABEL: define void @intrinsics(
; CHECK: call ptr @__pelmo_rt_memcpy(ptr %to, ptr %from, i64 %n)
; CHECK: call ptr @__pelmo_rt_memmove(ptr %to, ptr %from, i64 4096)
; CHECK: call ptr @__pelmo_rt_memset(ptr %to, i32 {{%.*}}, i64 %n)
; CHECK-NOT: call void @llvm.mem
; 13 bytes copied: 8, 4 and 1, all loads before the stores.
; CHECK: load i64, ptr %from, align 1
; CHECK: load i32, ptr
; CHECK: load i8, ptr
; CHECK: store i64 {{.*}}, ptr %to, align 1
; CHECK: store i32
; CHECK: store i8
; 10 bytes set to %byte: the byte repeated over an i64 and an i16.
; CHECK: mul i64 {{.*}}, 72340172838076673
; CHECK: mul i16 {{.*}}, 257
; CHECK-NOT: call void @llvm.mem
; CHECK: ret void
define void @intrinsics(ptr %to, ptr %from, i64 %n, i8 %byte) {
  call void @llvm.memcpy.p0.p0.i64(ptr %to, ptr %from, i64 %n, i1 false)
  call void @llvm.memmove.p0.p0.i64(ptr %to, ptr %from, i64 4096, i1 false)
  call void @llvm.memset.p0.i64(ptr %to, i8 %byte, i64 %n, i1 false)
  call void @llvm.memcpy.p0.p0.i64(ptr %to, ptr %from, i64 13, i1 false)
  call void @llvm.memset.p0.i64(ptr %to, i8 %byte, i64 10, i1 false)
  ret void
}

; The object calls none of the C library's routines itself.
; OBJECT-NOT: {{ (memchr|memcpy|memmove|memset|qsort|snprintf|strlen)$}}
; OBJECT: __pelmo_rt_memchr
; OBJECT-NOT: {{ (memchr|memcpy|memmove|memset|qsort|snprintf|strlen)$}}

attributes #0 = { nounwind willreturn memory(argmem: read) }
