; A host module's counts become plain adds and exclusive ors before the loop optimisations: a
; two-way choice whose arms only count and do a little speculable work becomes selects, as in the
; plain code, and a counted loop is vectorized with the counts as reductions. The GPU build keeps
; its markers to the end of the pipeline.
; RUN: opt -load-pass-plugin=%pass -passes='default<O2>' -mtriple=x86_64-linux-gnu -mcpu=znver4 -S < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes='default<O2>' -mtriple=nvptx64-nvidia-cuda -S < %s | FileCheck %s --check-prefix=PTX

@code = private unnamed_addr constant [18 x i8] c"pelmo.device_code\00", section "llvm.metadata"
@kernel = private unnamed_addr constant [13 x i8] c"pelmo.kernel\00", section "llvm.metadata"
@llvm.global.annotations = appending global [4 x { ptr, ptr, ptr, i32, ptr }] [
  { ptr, ptr, ptr, i32, ptr } { ptr @search, ptr @code, ptr null, i32 0, ptr null },
  { ptr, ptr, ptr, i32, ptr } { ptr @search, ptr @kernel, ptr null, i32 0, ptr null },
  { ptr, ptr, ptr, i32, ptr } { ptr @scale, ptr @code, ptr null, i32 0, ptr null },
  { ptr, ptr, ptr, i32, ptr } { ptr @scale, ptr @kernel, ptr null, i32 0, ptr null }
], section "llvm.metadata"

@sink = global i64 0

define void @__pelmo_device_commit(i64 %fuel, i64 %signature) noinline {
  %sum = add i64 %fuel, %signature
  store volatile i64 %sum, ptr @sink
  ret void
}

; The largest lo with cdf[lo] <= u: each step keeps lo = mid or sets hi = mid - 1.
; CHECK-LABEL: define void @search(
; CHECK: fcmp
; CHECK-NOT: br i1
; CHECK: select i1 %{{[0-9a-z.]+}}, i64 {{-?[0-9]+}}, i64 {{-?[0-9]+}}
; CHECK: br i1
; CHECK: call void @__pelmo_device_commit(
; PTX-LABEL: define void @search(
; PTX-NOT: __pelmo_device_block
; PTX: call void @__pelmo_device_commit(
define void @search(ptr %cdf, i32 %n, float %u, ptr %out) {
entry:
  %last = add i32 %n, -1
  br label %test
test:
  %lo = phi i32 [ 0, %entry ], [ %lo.next, %next ]
  %hi = phi i32 [ %last, %entry ], [ %hi.next, %next ]
  %more = icmp ult i32 %lo, %hi
  br i1 %more, label %step, label %done
step:
  %width = sub i32 %hi, %lo
  %width1 = add i32 %width, 1
  %half = lshr i32 %width1, 1
  %mid = add i32 %lo, %half
  %index = zext i32 %mid to i64
  %at = getelementptr inbounds float, ptr %cdf, i64 %index
  %value = load float, ptr %at, align 4
  %below = fcmp ole float %value, %u
  br i1 %below, label %keep, label %drop
keep:
  br label %next
drop:
  %before = add i32 %mid, -1
  br label %next
next:
  %lo.next = phi i32 [ %mid, %keep ], [ %lo, %drop ]
  %hi.next = phi i32 [ %hi, %keep ], [ %before, %drop ]
  br label %test
done:
  store i32 %lo, ptr %out, align 4
  ret void
}

; CHECK-LABEL: define void @scale(
; CHECK: vector.body:
; CHECK: fmul <{{[0-9]+}} x float>
; CHECK: add <{{[0-9]+}} x i64>
; CHECK: xor <{{[0-9]+}} x i64>
; CHECK: call void @__pelmo_device_commit(
define void @scale(ptr noalias %out, ptr noalias %in, i32 %n) {
entry:
  br label %test
test:
  %i = phi i32 [ 0, %entry ], [ %i.next, %body ]
  %more = icmp ult i32 %i, %n
  br i1 %more, label %body, label %done
body:
  %index = zext i32 %i to i64
  %from = getelementptr inbounds float, ptr %in, i64 %index
  %x = load float, ptr %from, align 4
  %y = fmul float %x, 2.0
  %to = getelementptr inbounds float, ptr %out, i64 %index
  store float %y, ptr %to, align 4
  %i.next = add i32 %i, 1
  br label %test
done:
  ret void
}
