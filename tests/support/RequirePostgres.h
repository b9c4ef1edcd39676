#pragma once

#include <QString>
#include <QTest>

// Skips the test when `problem` says why there is no PostgreSQL to use, or fails it where
// KORVANE_TEST_PG_REQUIRED says that one must be there (CI).
#define REQUIRE_POSTGRES(problem)                                                     \
    do {                                                                              \
        const QString why_ = (problem);                                               \
        if (!why_.isEmpty()) {                                                        \
            if (qEnvironmentVariableIsSet("KORVANE_TEST_PG_REQUIRED")) {              \
                QFAIL(qPrintable("a PostgreSQL for the tests is required: " + why_)); \
            }                                                                         \
            QSKIP(qPrintable("no PostgreSQL for the tests: " + why_));                \
        }                                                                             \
    } while (false)
