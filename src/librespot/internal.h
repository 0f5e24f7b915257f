#pragma once
// Shared between the bridge's event handling and its player status.
#include <mutex>
#include <string>

#include "common/logger/logger.h"
#include "librespot/librespot.h"

namespace librespot::detail {

extern logger::Logger log;

// Guards status, shutDown, tickerTimings and the ticker's state. Taken before the
// gateway's lock, never after it.
extern std::mutex statusLock;
extern PlayerStatus status;
// Set by shutdown(): from then on nothing is handed to the gateway and no ticker starts.
extern bool shutDown;
extern TickerTimings tickerTimings;

// With statusLock held: moves the state machine, starting or stopping the ticker.
void updateState(const std::string& state);
// With statusLock held: hands the nine published values to the gateway.
void updateMqtt();
// With statusLock held: stops the running ticker, if any, without waiting for its task.
void stopProgressTimer();
// With statusLock held, on the ticker's task: one tick.
void progressTick();
// Without statusLock: joins the tasks of stopped tickers.
void joinStoppedTickers();

}  // namespace librespot::detail
