// The stream properties of the MPEG streams.
#include "functional/adapter/streamproperty.h"

void GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) { srb->Status = STATUS_NOT_IMPLEMENTED; }
