#include "platform/httpkit/HttpWorkerThread.h"

namespace httpkit {

HttpWorkerThread::~HttpWorkerThread() { wait(); }

}  // namespace httpkit
