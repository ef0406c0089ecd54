// Request threads: each accepted request runs on a thread of its own (a
// reused one when a parked thread is free). It runs the handler, gives back
// everything the request held, sends the answer and then runs the
// completion callback.
#include "rpc/session.h"
#include "rpc/session_internal.h"

namespace tolvex {

void Session::run_request(std::shared_ptr<Session> self, std::unique_ptr<Accepted> accepted) {
  {
    Reply reply;
    const IncomingRequest request{accepted->request.id(), accepted->method, accepted->params, accepted->payload};
    Status handled = self->handlers_.request ? self->handlers_.request(accepted->request, request, reply)
                                             : Status::Fail("no request handler");
    if (!handled.ok() && !reply.has_error) reply.set_error(500, "internal error");
    // The slot and the reservation go before the answer does: a server that
    // keeps 16 requests in flight sends the next one the moment it reads
    // this answer, and that request must find the slot free.
    self->finish_request(accepted->request);
    if (request.id != 0) self->answer(request.id, reply);
    if (reply.on_sent) reply.on_sent();
  }
  accepted.reset();
  self.reset();
}

// No broadcast here: nothing waits for a request to end (the budget has its
// own condition), and waking the keep-alive thread and rpc_wait_closed on
// every request cost two context switches per round trip.
void Session::finish_request(RunningRequest& request) {
  request.set_ended();
  {
    MutexLock lock(state_lock_);
    running_.remove(&request);
    --active_;
  }
  budget_->release(request.reserved());
}

}  // namespace tolvex
