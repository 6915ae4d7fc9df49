#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "commons/sync/mutex.h"
#include "functions/linkwarden/mqtt/lazy_queue.h"

namespace linkwarden::mqtt {

class incomingConn;

// The process-wide client table: one connection per client identifier, the
// one whose CONNECT was accepted last. Its lock is taken before the device
// table's and the connections table's, and is never held while waiting for
// another connection.
//
// Take-overs of one identifier run one at a time; one whose CONNECT was
// accepted before that of the connection in the table (its worker came
// late) never enters. Other identifiers are not held up by them.
class ClientTable {
 public:
  static ClientTable& Get();

  // Connection pool. Asks the older connection with conn's identifier to
  // leave (its DISCONNECT written, or the connection closed after the
  // take-over wait), then enters conn and runs enter under the table's lock.
  // A take-over of the same identifier already under way finishes first;
  // this one then runs on the thread that carried out that one. When the
  // connection in the table is newer than conn, superseded runs instead,
  // without the table's lock.
  void Add(std::shared_ptr<incomingConn> conn, std::function<void()> enter,
           std::function<void()> superseded);

  // Removes conn if it is still the entered one: marks it done and takes
  // its device out of the device table.
  void Del(incomingConn* conn);

 private:
  struct Pending {
    std::shared_ptr<incomingConn> conn;
    std::function<void()> enter;
    std::function<void()> superseded;
  };
  struct Slot {
    std::shared_ptr<incomingConn> conn;
    bool busy = false;  // a take-over of this identifier is under way
    lazyQueue<Pending> waiting;  // take-overs queued behind the one under way
  };

  commons::sync::Mutex clientsMu;
  std::map<std::string, Slot> clients GUARDED_BY(clientsMu);
};

}  // namespace linkwarden::mqtt
