#pragma once
// The logging idiom of the system: the logger with the empty name, its level tested first (a line
// that is off costs a load and a comparison), Begin with the caller's source line and file, and
// Write only when Begin opened the line (so the arguments are evaluated only for lines that are
// written), under a guard that ends the line if evaluating them throws.
#include "CVCommon/CLogManager.h"
#include "CVCommon/CLogger.h"

#define CVLOG(level, ...)                                                                     \
  do {                                                                                        \
    CLogger* cvlogLogger_ = GetLogManager()->GetDefaultLogger();                              \
    if (cvlogLogger_->IsEnabled(level) && cvlogLogger_->Begin((level), __LINE__, __FILE__)) { \
      CLogLineGuard cvlogLine_(cvlogLogger_);                                                 \
      cvlogLogger_->Write(__VA_ARGS__);                                                       \
    }                                                                                         \
  } while (0)

#define CVLOG_CRI(...) CVLOG(CV_LOG_CRI, __VA_ARGS__)
#define CVLOG_ERR(...) CVLOG(CV_LOG_ERR, __VA_ARGS__)
#define CVLOG_WRN(...) CVLOG(CV_LOG_WRN, __VA_ARGS__)
#define CVLOG_INF(...) CVLOG(CV_LOG_INF, __VA_ARGS__)
#define CVLOG_DBG(...) CVLOG(CV_LOG_DBG, __VA_ARGS__)
