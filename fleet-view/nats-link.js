// The statuses over a NATS cluster's WebSocket listener: an ordered
// consumer of the stream NAME-status that hands over the last message of
// each status subject, then each new one. The client moves to another node
// by itself (it learns the cluster's WebSocket listeners from the node it
// reaches), and the consumer picks up where it was after a reconnect.
import { DeliverPolicy, connect } from "nats.ws";

const AUTHORIZATION = /authorization|authentication|permissions/i;

// Watches `subject` in `stream` on `url` with `user` and `password` (or
// none); `on` gets connected(), message(subject, bytes), lost(), refused(why)
// and failed(why) (after which it tries again every `retryMs`). The
// returned link's end() stops it all; lastMessage(subject) gives the last
// message stored on a subject of the stream, or null.
export function watchStream({ url, user, password, stream, subject, retryMs, pingMs, on }) {
  let connection = null;
  let ended = false;
  let retry = 0;

  async function run() {
    try {
      connection = await connect({
        servers: url, name: "fleet-view", reconnect: true, maxReconnectAttempts: -1, reconnectTimeWait: retryMs,
        pingInterval: pingMs, maxPingOut: 2, ...(user ? { user, pass: password } : {}),
      });
    } catch (error) {
      if (ended) return;
      if (AUTHORIZATION.test(String(error.message))) return on.refused(error.message);
      on.failed(error.message || "connection failed");
      retry = setTimeout(run, retryMs);
      return;
    }
    if (ended) return connection.close();
    watchStatus(connection);
    on.connected();
    consume(connection);
  }

  async function watchStatus(active) {
    for await (const event of active.status()) {
      if (ended) return;
      if (event.type === "disconnect") on.lost();
      else if (event.type === "reconnect") on.connected();
    }
  }

  // The stream may not be there yet (no bridge has made it): asked again
  // until it is.
  async function consume(active) {
    while (!ended && !active.isClosed()) {
      try {
        const consumer = await active.jetstream().consumers.get(stream, {
          filterSubjects: subject, deliver_policy: DeliverPolicy.LastPerSubject,
        });
        const messages = await consumer.consume();
        for await (const message of messages) on.message(message.subject, message.data);
      } catch (error) {
        if (ended || active.isClosed()) return;
        on.failed(`the stream ${stream}: ${error.message}`);
      }
      await new Promise((resolve) => {
        retry = setTimeout(resolve, retryMs);
      });
    }
  }

  run();
  return {
    end() {
      ended = true;
      clearTimeout(retry);
      if (connection) connection.close();
    },
    async lastMessage(wanted) {
      if (!connection || connection.isClosed()) return null;
      try {
        const manager = await connection.jetstreamManager({ checkAPI: false });
        const stored = await manager.streams.getMessage(stream, { last_by_subj: wanted });
        return stored.data;
      } catch {
        return null;
      }
    },
  };
}
