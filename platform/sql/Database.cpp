#include <sql/Database.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sql/FairMutex.hpp>

namespace sql {

struct Database::Impl {
  std::string filename;  // empty for an in-memory database
  DatabaseOptions options;
  std::unique_ptr<Connection> writer;
  FairMutex writerLock;
  std::atomic<std::thread::id> writerOwner{};

  std::mutex readersMutex;
  std::condition_variable readerReturned;
  std::vector<std::unique_ptr<Connection>> idleReaders;
  int openReaders = 0;

  ~Impl() {
    // Readers first: the last connection to close checkpoints the WAL.
    idleReaders.clear();
    writer.reset();
  }

  std::unique_ptr<Connection> takeReader();
  void giveBack(std::unique_ptr<Connection> reader);
};

namespace {

void rollbackQuietly(Connection& c) noexcept {
  if (!c.inTransaction()) return;
  try {
    c.execute("ROLLBACK");
  } catch (...) {
    // The original error matters more; SQLite has usually rolled back already.
  }
}

// Runs body inside BEGIN ... COMMIT; any failure rolls back and propagates.
void inTransaction(Connection& c, std::string_view begin, const std::function<void(Connection&)>& body) {
  c.execute(begin);
  try {
    body(c);
    c.execute("COMMIT");
  } catch (...) {
    rollbackQuietly(c);
    throw;
  }
}

void configure(Connection& c, const DatabaseOptions& options) {
  c.setBusyTimeout(options.busyTimeout);
  c.execute("PRAGMA foreign_keys = ON");
}

}  // namespace

std::unique_ptr<Connection> Database::Impl::takeReader() {
  std::unique_lock guard(readersMutex);
  readerReturned.wait(guard, [&] { return !idleReaders.empty() || openReaders < options.readerCount; });
  if (!idleReaders.empty()) {
    auto reader = std::move(idleReaders.back());
    idleReaders.pop_back();
    return reader;
  }
  ++openReaders;
  guard.unlock();
  try {
    auto reader = std::make_unique<Connection>(filename, Connection::Mode::readWrite);
    configure(*reader, options);
    reader->execute("PRAGMA query_only = ON");
    return reader;
  } catch (...) {
    guard.lock();
    --openReaders;
    readerReturned.notify_one();
    throw;
  }
}

void Database::Impl::giveBack(std::unique_ptr<Connection> reader) {
  {
    std::lock_guard guard(readersMutex);
    idleReaders.push_back(std::move(reader));
  }
  readerReturned.notify_one();
}

Database Database::open(const std::filesystem::path& file, DatabaseOptions options) {
  if (options.readerCount < 1) throw Error("a database needs at least one read connection");
  auto impl = std::make_shared<Impl>();
  impl->filename = file.string();
  impl->options = options;
  impl->writer = std::make_unique<Connection>(impl->filename);
  configure(*impl->writer, options);
  auto mode = impl->writer->fetchValue<std::string>("PRAGMA journal_mode = WAL");
  if (mode != "wal") throw Error("cannot switch " + impl->filename + " to WAL (journal mode is " + mode + ")");
  return Database(std::move(impl));
}

Database Database::openInMemory(DatabaseOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->writer = std::make_unique<Connection>(":memory:");
  configure(*impl->writer, options);
  return Database(std::move(impl));
}

bool Database::isInMemory() const { return impl_->filename.empty(); }

const DatabaseOptions& Database::options() const { return impl_->options; }

void Database::runAccess(const std::function<void(Connection&)>& body, Access access) const {
  Impl& impl = *impl_;
  bool onWriter = access != Access::readTransaction || isInMemory();

  if (!onWriter) {
    // A reader may be taken while this thread holds the writer: it simply sees
    // the snapshot from before the uncommitted write.
    auto reader = impl.takeReader();
    struct Return {
      Impl& impl;
      std::unique_ptr<Connection>& reader;
      ~Return() { impl.giveBack(std::move(reader)); }
    } giveBack{impl, reader};
    inTransaction(*reader, "BEGIN", [&](Connection& c) {
      // Reading the schema starts the snapshot now rather than at the body's
      // first read, so everything the body sees is from one moment.
      c.execute("SELECT count(*) FROM sqlite_master");
      body(c);
    });
    return;
  }

  if (impl.writerOwner.load() == std::this_thread::get_id())
    throw Error("this thread already holds the write connection; nested accesses would deadlock");
  std::lock_guard lock(impl.writerLock);
  impl.writerOwner.store(std::this_thread::get_id());
  struct ClearOwner {
    Impl& impl;
    ~ClearOwner() { impl.writerOwner.store(std::thread::id{}); }
  } clearOwner{impl};
  Connection& c = *impl.writer;

  switch (access) {
    case Access::writeTransaction: inTransaction(c, "BEGIN IMMEDIATE", body); break;
    case Access::writeConnection: body(c); break;
    case Access::readTransaction: {
      // The single connection of an in-memory database, made read-only for the body.
      c.execute("PRAGMA query_only = ON");
      struct Restore {
        Connection& c;
        ~Restore() {
          try {
            c.execute("PRAGMA query_only = OFF");
          } catch (...) {}
        }
      } restore{c};
      inTransaction(c, "BEGIN", body);
      break;
    }
  }
}

}  // namespace sql
