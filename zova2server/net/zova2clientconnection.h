#ifndef ZOVA2CLIENTCONNECTION_H
#define ZOVA2CLIENTCONNECTION_H

/*
 * One accepted front-end connection. The connection type travels in queued signals; the start-up
 * registers it under the name "ZOVA2ClientConnection::ClientConnectionType".
 */
class ZOVA2ClientConnection
{
public:
    /* Fixed by the first read of a connection; -1 before it. */
    enum ClientConnectionType { LIVE_DATA = 0, IO_QUERY = 1 };
};

#endif // ZOVA2CLIENTCONNECTION_H
