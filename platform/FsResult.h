#pragma once

// What an operation of the file layer gives back: its value, or why it failed. The reason
// travels with the outcome, so it is read where the outcome is looked at, however much happens
// in between.

#include <QString>
#include <optional>
#include <utility>

// Why a file operation failed: in words, as the tool's messages quote it ("Permission denied"),
// and the system's error number it comes from (0 for a reason of the tool's own).
struct FsError {
    QString reason;
    int code = 0;
};

// The error of the system call that failed just now (errno).
FsError FsErrnoError();

// The value of an operation that gives nothing but its success.
struct FsDone {};

template <typename T = FsDone>
class [[nodiscard]] FsResult {
public:
    FsResult(T value) : value_(std::move(value)) {}
    FsResult(FsError error) : error_(std::move(error)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    // Why it failed; empty when it did not.
    const QString& Reason() const { return error_.reason; }
    // The system's error number of a failure that has one, else 0.
    int Code() const { return error_.code; }
    const FsError& Error() const { return error_; }

private:
    std::optional<T> value_;
    FsError error_;
};
