#include "functions/linkwarden/mqtt/clients.h"

#include <chrono>

#include "commons/sync/signal.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/mqtt/conn.h"
#include "functions/linkwarden/mqtt/server.h"

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;

// How long a take-over waits for the older connection to get its DISCONNECT
// out before it closes that connection itself.
constexpr auto kTakeOverWait = 1s;

// The older connection leaves: DISCONNECT first, then closed. No lock is held.
void sendAway(incomingConn& older) {
  log().Debug("incomingConn add existing %v", older.addr());
  auto written = std::make_shared<commons::sync::Signal>();
  older.putDisconnect([written] { written->Raise(); });
  log().Debug("incomingConn add after submitting disconnect message. Receipt wait %v",
              older.addr());
  if (!written->WaitFor(kTakeOverWait)) older.kill();
  log().Debug("incomingConn add Received Receipt %v", older.addr());
  older.markDone();
}

}  // namespace

ClientTable& ClientTable::Get() {
  static ClientTable* table = new ClientTable;
  return *table;
}

void ClientTable::Add(std::shared_ptr<incomingConn> conn, std::function<void()> enter,
                      std::function<void()> superseded) {
  log().Debug("incomingConn add called %v", conn->addr());
  const std::string id = conn->clientid();
  Pending next{std::move(conn), std::move(enter), std::move(superseded)};
  std::shared_ptr<incomingConn> older;
  {
    commons::sync::MutexLock lock(clientsMu);
    Slot& slot = clients[id];
    if (slot.busy) {
      slot.waiting.push_back(std::move(next));
      return;
    }
    slot.busy = true;
    older = slot.conn;
  }
  for (;;) {
    log().Debug("incomingConn add acquired lock %v", next.conn->addr());
    // One whose CONNECT was accepted after this one's is in already (its
    // worker came first): this one never enters.
    const bool late = older && older->joined() > next.conn->joined();
    if (late) {
      next.superseded();
    } else if (older) {
      sendAway(*older);
    }
    commons::sync::MutexLock lock(clientsMu);
    Slot& slot = clients[id];
    if (!late) {
      // The older connection may have ended meanwhile and left by itself.
      if (older && slot.conn == older) devicemanager::RemoveDevice(id, kProtocol);
      slot.conn = std::move(next.conn);
      next.enter();
    }
    if (slot.waiting.empty()) {
      slot.busy = false;
      return;
    }
    next = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    older = slot.conn;
  }
}

void ClientTable::Del(incomingConn* conn) {
  log().Debug("incomingConn del called %v", conn->addr());
  commons::sync::MutexLock lock(clientsMu);
  log().Debug("incomingConn del acquired lock %v", conn->addr());
  auto it = clients.find(conn->clientid());
  if (it == clients.end() || it->second.conn.get() != conn) return;
  log().Debug("incomingConn del existing %v", conn->addr());
  conn->markDone();
  devicemanager::RemoveDevice(conn->clientid(), kProtocol);
  it->second.conn.reset();
  if (!it->second.busy) clients.erase(it);
}

}  // namespace linkwarden::mqtt
