#include "CaptureServiceSupport.h"

#include <cstdio>
#include <unistd.h>

void exitCaptureService(int status)
{
    std::fflush(stderr);
    ::_exit(status);
}
