// The neutral side of an open handle (FileHandle.h): the one write loop of
// every output. Internal to the platform layer.
#pragma once

#include <memory>

#include "platform/FileIO.h"
#include "platform/System.h"

namespace sys {

// An output that writes each block through Handle as TOutputFile::WriteBlock
// describes it, and closes Handle when destroyed.
std::unique_ptr<TOutputFile> OutputOnHandle(std::unique_ptr<TFileHandle> Handle);

}  // namespace sys
