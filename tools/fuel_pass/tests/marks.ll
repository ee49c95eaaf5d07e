; Every function the pass compiles gets a mark in .pelmo.compiled: its offset from the mark and
; its kind (1 metered, 4 load-time initialiser). An interposable function is reached through a
; private alias, so the offset is fixed at link time; a comdat function's mark joins its group.
; In mark-only mode (the package's unmetered libraries) nothing is metered and every function is
; marked kind 2.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -fuel-mark-unmetered -passes=fuel-meter -S < %s | FileCheck %s --check-prefix=ONLY

$inline = comdat any

@llvm.global_ctors = appending global [1 x { i32, ptr, ptr }] [{ i32, ptr, ptr } { i32 65535, ptr @init, ptr null }]
@table = global i32 0

; CHECK: @exported.pelmo_mark = private constant { i32, i32 } { i32 trunc (i64 sub (i64 ptrtoint (ptr @exported.pelmo_body to i64), i64 ptrtoint (ptr @exported.pelmo_mark to i64)) to i32), i32 1 }, section ".pelmo.compiled"
; CHECK: @local.pelmo_mark = private constant {{.*}} ptrtoint (ptr @local to i64){{.*}} i32 1 }, section ".pelmo.compiled"
; CHECK: @inline.pelmo_metered.pelmo_mark = private constant {{.*}} i32 1 }, section ".pelmo.compiled"{{.*}}comdat($inline.pelmo_metered)
; CHECK: @init.pelmo_mark = private constant {{.*}} i32 4 }, section ".pelmo.compiled"
; CHECK: @llvm.compiler.used = {{.*}}@exported.pelmo_mark{{.*}}@local.pelmo_mark
; CHECK: @exported.pelmo_body = private alias void (), ptr @exported

; ONLY-NOT: i32 1 }, section ".pelmo.compiled"
; ONLY-DAG: @exported.pelmo_mark = private constant {{.*}} i32 2 }, section ".pelmo.compiled"
; ONLY-DAG: @local.pelmo_mark = private constant {{.*}} i32 2 }, section ".pelmo.compiled"
; ONLY-DAG: @inline.pelmo_mark = private constant {{.*}} i32 2 }, section ".pelmo.compiled"{{.*}}comdat($inline)
; ONLY-DAG: @init.pelmo_mark = private constant {{.*}} i32 2 }, section ".pelmo.compiled"
; ONLY-NOT: __commit_tls
; ONLY-NOT: __pelmo_load_begin

define void @exported() {
  store i32 1, ptr @table
  ret void
}

define internal void @local() {
  store i32 2, ptr @table
  ret void
}

define linkonce_odr void @inline() comdat {
  store i32 3, ptr @table
  ret void
}

define internal void @init() {
  call void @local()
  call void @inline()
  ret void
}
