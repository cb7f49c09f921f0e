// Local mode, service installation and removal, the service runtime and the debug console.
#pragma once
