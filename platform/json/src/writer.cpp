// The writers' common base.
#include "json/writer.h"

namespace Json {

Writer::~Writer() = default;

}  // namespace Json
