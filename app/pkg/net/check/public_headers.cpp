// The headers the network layer's users include, alone: none of them may bring in Boost, or every
// unit of the bridge, the clients and their tests parses Asio again (most of its compile time).
// What needs Asio or Beast belongs in internal/conn.h, for the network layer's own units.
#include "app/pkg/net/conn.h"
#include "app/pkg/net/dial.h"
#include "app/pkg/net/http.h"
#include "app/pkg/net/url.h"
#include "app/pkg/net/websocket.h"

#if defined(BOOST_CONFIG_HPP) || defined(BOOST_VERSION)
#error "a public header of app/pkg/net includes Boost"
#endif
