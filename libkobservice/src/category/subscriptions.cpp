// The subscribers of an application database: the category connections that
// follow each category, the notifications of a new revision, and the end of
// every subscription at shut-down.
//
// The lists change and are read only under `subscriberLock`; notifications are sent
// from a copy of a list after the mutex is let go, so a slow or dead client
// holds up neither the lists nor the connection leases of the database.
#include <algorithm>
#include <utility>
#include <vector>

#include "appdb/databaseparts.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "common/logfailures.h"
#include "common/logtext.h"
#include "support/exceptiontext.h"

using applicationdb::Logger;

bool DatabaseParts::AddSubscriber(const std::wstring& category,
                                  CategoryVCImpl* categoryConnection) {
  LOG4CXX_INFO(Logger(), L"Adding subscriber " << categoryConnection->ConnectionId()
                                               << L" for category=" << Common::logText(category));
  std::lock_guard<std::mutex> lock(subscriberLock);
  if (subscriptionsClosed) return false;
  subscribers[category].emplace_back(categoryConnection);
  return true;
}

void DatabaseParts::RemoveSubscriber(const std::wstring& category,
                                     CategoryVCImpl* categoryConnection) {
  LOG4CXX_INFO(Logger(), L"Removing subscriber " << categoryConnection->ConnectionId()
                                                 << L" for category=" << Common::logText(category));
  // Its references leave the list after the lock: the last one may end it.
  const Common::SmartPtr<CategoryVCImpl> held(categoryConnection);
  std::vector<Common::SmartPtr<CategoryVCImpl>> removed;
  std::lock_guard<std::mutex> lock(subscriberLock);
  auto& list = subscribers[category];
  for (auto it = list.begin(); it != list.end();) {
    if (it->get() == categoryConnection) {
      removed.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

void DatabaseParts::NotifySubscribers(const std::wstring& category, const std::wstring& branch,
                                      kob::Revision& revision) {
  LOG4CXX_INFO(Logger(), L"Notifying subscribers for revision=("
                             << revision.branchRev.branch << L"," << revision.branchRev.rev
                             << L"), category=" << Common::logText(category));
  std::vector<Common::SmartPtr<CategoryVCImpl>> listed;
  {
    std::lock_guard<std::mutex> lock(subscriberLock);
    const auto found = subscribers.find(category);
    if (found != subscribers.end()) listed = found->second;
  }
  for (const Common::SmartPtr<CategoryVCImpl>& subscriber : listed) {
    const Common::SmartPtr<kob::INotificationCallback> client = subscriber->Callback();
    if (!client) continue;
    const std::wstring& id = subscriber->ConnectionId();
    LOG4CXX_TRACE(Logger(), L"Sending notification to subscriber " << id);
    Common::logFailures(
        [&] { client->NewRevisionNotification(category.c_str(), branch.c_str(), revision); },
        [&](const char*) {
          LOG4CXX_WARN(Logger(),
                       L"Sending notification to subscriber "
                           << id << L" failed: "
                           << Common::logText(CurrentExceptionText(), Common::kLogMessageLimit));
        });
  }
}

void DatabaseParts::CloseSubscriptions() {
  std::map<std::wstring, std::vector<Common::SmartPtr<CategoryVCImpl>>> taken;
  {
    std::lock_guard<std::mutex> lock(subscriberLock);
    subscriptionsClosed = true;
    taken.swap(subscribers);
  }
  // Cancelling a monitor waits for a heartbeat callback under way, which may
  // wait for `subscriberLock` (RemoveSubscriber): the lock is not held here.
  for (auto& category : taken) {
    for (auto& subscriber : category.second) {
      subscriber->ReleaseClient();
      subscriber->Deactivate();
    }
  }
}

std::size_t DatabaseParts::EndClosedClients() {
  std::vector<Common::SmartPtr<CategoryVCImpl>> ended;
  {
    std::lock_guard<std::mutex> lock(subscriberLock);
    for (const auto& category : subscribers)
      for (const Common::SmartPtr<CategoryVCImpl>& subscriber : category.second)
        if (subscriber->ClientGone()) ended.push_back(subscriber);
  }
  // As RemoveSubscriber: the line comes before the subscriber leaves the
  // list. A closed connection stays closed.
  for (const Common::SmartPtr<CategoryVCImpl>& subscriber : ended)
    LOG4CXX_INFO(Logger(), L"Removing subscriber " << subscriber->ConnectionId()
                                                   << L" for category="
                                                   << subscriber->CategoryName()
                                                   << L": its client connection has closed");
  {
    std::lock_guard<std::mutex> lock(subscriberLock);
    for (auto& category : subscribers) {
      auto& list = category.second;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&ended](const Common::SmartPtr<CategoryVCImpl>& subscriber) {
                                  return std::find(ended.begin(), ended.end(), subscriber) !=
                                         ended.end();
                                }),
                 list.end());
    }
  }
  // Without the lock, as in Close: cancelling a monitor waits for its
  // callback, which may wait for `subscriberLock`.
  for (const Common::SmartPtr<CategoryVCImpl>& subscriber : ended) subscriber->End();
  return ended.size();
}

std::int64_t DatabaseParts::SubscriberCount() {
  std::lock_guard<std::mutex> lock(subscriberLock);
  std::int64_t count = 0;
  for (const auto& category : subscribers)
    count += static_cast<std::int64_t>(category.second.size());
  return count;
}
