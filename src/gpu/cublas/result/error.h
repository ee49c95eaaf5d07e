// cuBLAS's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/driver/result/status_error.h"
#include "gpu/driver/result/text.h"

namespace pelmo::gpu::cublas::result {
namespace detail {

// cuBLAS and cuBLASLt report the same status type, yet each library has an error type of its own.
// Both are this template, told apart by a tag of their library. Prints as CublasError(NAME), NAME
// being the status's name or, for a status missing from the table, its number.
template <class LibraryTag>
class BasicCublasError
    : public driver::result::detail::StatusError<BasicCublasError<LibraryTag>,
                                                 sys::cublasStatus_t> {
  using Base =
      driver::result::detail::StatusError<BasicCublasError<LibraryTag>, sys::cublasStatus_t>;

 public:
  static constexpr std::string_view kTypeName = "CublasError";

  // Fatal for CUBLAS_STATUS_SUCCESS.
  constexpr explicit BasicCublasError(sys::cublasStatus_t status,
                                      std::source_location where = std::source_location::current())
      : Base(status, where) {}
};

template <class LibraryTag>
[[nodiscard]] std::string to_string(const BasicCublasError<LibraryTag>& error) {
  return driver::result::detail::named_status_form(BasicCublasError<LibraryTag>::kTypeName,
                                                   sys::status_name(error.status()), error.code());
}

}  // namespace detail

struct CublasLibraryTag;
// A cuBLAS status other than CUBLAS_STATUS_SUCCESS.
using CublasError = detail::BasicCublasError<CublasLibraryTag>;
using detail::to_string;

// Success for CUBLAS_STATUS_SUCCESS, else the CublasError holding `status`.
[[nodiscard]] constexpr std::expected<void, CublasError> to_result(sys::cublasStatus_t status) {
  return driver::result::detail::check_status<CublasError>(status);
}

}  // namespace pelmo::gpu::cublas::result
