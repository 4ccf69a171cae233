#include "service/collector_service_impl.h"

namespace orv {

void CollectorService::Impl::bind() {}

}  // namespace orv
