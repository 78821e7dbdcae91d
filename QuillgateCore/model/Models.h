#pragma once

// The value records shared by the proxy engine and the application, one header each. Every
// record is a plain value: copies own all their fields, nothing points at anything else, and any
// thread may read its own copy without locks.
#include "QuillgateCore/model/CapturedRequest.h"
#include "QuillgateCore/model/CapturedResponse.h"
#include "QuillgateCore/model/HTTPHeader.h"
#include "QuillgateCore/model/HTTPTransaction.h"
#include "QuillgateCore/model/HTTPTransactionEvent.h"
#include "QuillgateCore/model/HTTPTransactionKind.h"
#include "QuillgateCore/model/HTTPTransactionState.h"
#include "QuillgateCore/model/MockRule.h"
#include "QuillgateCore/model/ProxyConfiguration.h"
#include "QuillgateCore/model/ProxyError.h"
