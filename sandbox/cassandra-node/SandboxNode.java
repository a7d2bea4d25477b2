// A stand-in Cassandra node for tests and local runs: it registers MBeans under the object
// names and attributes a Cassandra node publishes (the ones the agent's status and size
// pollers read), keeps their values moving like a working node's, and serves them through a
// real Jolokia request handler over the JDK's built-in HTTP server on a loopback port.
//
//   java SandboxNode [--host 127.0.0.1] [--port 8778] [--port-file PATH]
//                    [--user U --password P] [--stall] [--slow MS] [--tables N]
//
// --stall    executed statements stop rising while statements in flight stay high;
// --slow MS  every HTTP reply waits MS milliseconds first;
// --tables N registers N more tables (keyspace "bulk", tables "extra0"...), so that a size
//            read can return more objects than the agent accepts.
// Both can be switched at run time through the MBean "sandbox:type=Control" (attributes
// Stall and SlowMillis, writable with a Jolokia "write" request).
// --port 0 picks a free port; --port-file receives the bound port once the node listens.

import com.sun.net.httpserver.BasicAuthenticator;
import com.sun.net.httpserver.HttpContext;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;
import javax.management.Attribute;
import javax.management.AttributeList;
import javax.management.AttributeNotFoundException;
import javax.management.DynamicMBean;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import org.jolokia.backend.BackendManager;
import org.jolokia.config.ConfigKey;
import org.jolokia.config.Configuration;
import org.jolokia.http.HttpRequestHandler;
import org.jolokia.util.LogHandler;
import org.json.simple.JSONAware;

@SuppressWarnings("deprecation")
public final class SandboxNode {
  // ---- run-time switches ----
  public interface ControlMBean {
    boolean getStall();

    void setStall(boolean v);

    long getSlowMillis();

    void setSlowMillis(long v);
  }

  public static final class Control implements ControlMBean {
    final AtomicBoolean stall = new AtomicBoolean();
    final AtomicLong slowMillis = new AtomicLong();

    public boolean getStall() {
      return stall.get();
    }

    public void setStall(boolean v) {
      stall.set(v);
    }

    public long getSlowMillis() {
      return slowMillis.get();
    }

    public void setSlowMillis(long v) {
      slowMillis.set(Math.max(0, v));
    }
  }

  // ---- one MBean with read-only attributes ----
  static final class Bean implements DynamicMBean {
    final Map<String, Supplier<Object>> attrs = new java.util.LinkedHashMap<>();
    final Map<String, String> types = new HashMap<>();

    Bean add(String attr, Supplier<Object> value, String type) {
      attrs.put(attr, value);
      types.put(attr, type);
      return this;
    }

    public Object getAttribute(String name) throws AttributeNotFoundException {
      Supplier<Object> v = attrs.get(name);
      if (v == null) throw new AttributeNotFoundException(name);
      return v.get();
    }

    public void setAttribute(Attribute a) throws AttributeNotFoundException {
      throw new AttributeNotFoundException(a.getName() + " is read-only");
    }

    public AttributeList getAttributes(String[] names) {
      AttributeList l = new AttributeList();
      for (String n : names) {
        Supplier<Object> v = attrs.get(n);
        if (v != null) l.add(new Attribute(n, v.get()));
      }
      return l;
    }

    public AttributeList setAttributes(AttributeList l) {
      return new AttributeList();
    }

    public Object invoke(String op, Object[] params, String[] sig) {
      throw new UnsupportedOperationException(op);
    }

    public MBeanInfo getMBeanInfo() {
      MBeanAttributeInfo[] infos = new MBeanAttributeInfo[attrs.size()];
      int i = 0;
      for (String a : attrs.keySet()) {
        infos[i++] = new MBeanAttributeInfo(a, types.get(a), a, true, false, false);
      }
      return new MBeanInfo(Bean.class.getName(), "sandbox metric", infos, null, null, null);
    }
  }

  // A cumulative total that rises by about `rate` a second (never while `frozen` says so).
  static final class Total {
    final AtomicLong v;
    final long rate;
    final Supplier<Boolean> frozen;

    Total(long start, long rate, Supplier<Boolean> frozen) {
      this.v = new AtomicLong(start);
      this.rate = rate;
      this.frozen = frozen;
    }

    void step(Random rnd) {
      if (frozen != null && frozen.get()) return;
      if (rate > 0) v.addAndGet(rate / 2 + rnd.nextInt((int) Math.max(1, rate)) + 1);
    }
  }

  // A gauge that wanders between lo and hi.
  static final class Gauge {
    volatile double v;
    final double lo, hi;
    final boolean integral;

    Gauge(double lo, double hi, boolean integral) {
      this.lo = lo;
      this.hi = hi;
      this.integral = integral;
      this.v = (lo + hi) / 2;
    }

    void step(Random rnd) {
      double span = hi - lo;
      double n = v + (rnd.nextDouble() - 0.5) * span * 0.2;
      v = Math.min(hi, Math.max(lo, n));
    }

    Object read() {
      if (integral) return Long.valueOf(Math.round(v));
      return Double.valueOf(v);
    }
  }

  static final Random rnd = new Random();
  static final List<Total> totals = new ArrayList<>();
  static final List<Gauge> gauges = new ArrayList<>();
  static final Control control = new Control();
  static MBeanServer mbs;

  static void register(String name, String attr, Supplier<Object> value, String type)
      throws Exception {
    mbs.registerMBean(new Bean().add(attr, value, type), new ObjectName(name));
  }

  static void total(String name, String attr, long start, long rate) throws Exception {
    total(name, attr, start, rate, null);
  }

  static void total(String name, String attr, long start, long rate, Supplier<Boolean> frozen)
      throws Exception {
    Total t = new Total(start, rate, frozen);
    totals.add(t);
    register(name, attr, () -> Long.valueOf(t.v.get()), "long");
  }

  static void gauge(String name, String attr, double lo, double hi) throws Exception {
    Gauge g = new Gauge(lo, hi, true);
    gauges.add(g);
    register(name, attr, g::read, "long");
  }

  static void ratio(String name, String attr, double lo, double hi) throws Exception {
    Gauge g = new Gauge(lo, hi, false);
    gauges.add(g);
    register(name, attr, g::read, "double");
  }

  static final String M = "org.apache.cassandra.metrics:";

  static void registerAll() throws Exception {
    // Caches.
    String[] caches = {"KeyCache", "RowCache", "ChunkCache", "CounterCache"};
    for (String s : caches) {
      String p = M + "name=%s,scope=" + s + ",type=Cache";
      gauge(String.format(p, "Capacity"), "Value", 100 << 20, 100 << 20);
      gauge(String.format(p, "Entries"), "Value", 1000, 5000);
      total(String.format(p, "Hits"), "Count", 100000, 800);
      total(String.format(p, "Misses"), "Count", 20000, 100);
      total(String.format(p, "Requests"), "Count", 120000, 900);
      gauge(String.format(p, "Size"), "Value", 10 << 20, 40 << 20);
    }
    // Client requests.
    Map<String, String[]> client = new java.util.LinkedHashMap<>();
    String[] cas = {"ConditionNotMet", "Failures", "Timeouts", "TotalLatency", "Unavailables",
        "UnfinishedCommit"};
    String[] plain = {"Failures", "Timeouts", "TotalLatency", "Unavailables"};
    client.put("CASRead", cas);
    client.put("CASWrite", cas);
    client.put("RangeSlice", plain);
    client.put("Read", plain);
    client.put("ViewWrite", new String[] {"Failures", "Timeouts", "TotalLatency", "Unavailables",
        "ViewReplicasSuccess", "ViewReplicasAttempted", "ViewPendingMutations"});
    client.put("Write", plain);
    for (Map.Entry<String, String[]> e : client.entrySet()) {
      for (String n : e.getValue()) {
        String name = M + "name=" + n + ",scope=" + e.getKey() + ",type=ClientRequest";
        if (n.equals("ViewPendingMutations")) {
          gauge(name, "Value", 1, 20);
        } else if (n.equals("TotalLatency")) {
          total(name, "Count", 5000000, 40000);
        } else {
          total(name, "Count", 10, 2);
        }
      }
    }
    // Column families (whole node).
    String cf = M + "name=%s,type=ColumnFamily";
    gauge(String.format(cf, "BloomFilterDiskSpaceUsed"), "Value", 40000, 50000);
    total(String.format(cf, "BloomFilterFalsePositives"), "Value", 100, 3);
    ratio(String.format(cf, "BloomFilterFalseRatio"), "Value", 0.001, 0.02);
    gauge(String.format(cf, "LiveDiskSpaceUsed"), "Value", 5e8, 6e8);
    gauge(String.format(cf, "TotalDiskSpaceUsed"), "Value", 6e8, 7e8);
    gauge(String.format(cf, "MinRowSize"), "Value", 30, 60);
    gauge(String.format(cf, "MaxRowSize"), "Value", 50000, 90000);
    gauge(String.format(cf, "MeanRowSize"), "Value", 300, 900);
    ratio(String.format(cf, "CompressionRatio"), "Value", 0.3, 0.5);
    gauge(String.format(cf, "LiveSSTableCount"), "Value", 20, 40);
    gauge(String.format(cf, "MemtableLiveDataSize"), "Value", 1e6, 9e6);
    gauge(String.format(cf, "MemtableColumnsCount"), "Value", 1000, 50000);
    total(String.format(cf, "MemtableSwitchCount"), "Value", 50, 1);
    // Commit log.
    total(M + "name=CompletedTasks,type=CommitLog", "Value", 100000, 900);
    gauge(M + "name=PendingTasks,type=CommitLog", "Value", 1, 5);
    gauge(M + "name=TotalCommitLogSize,type=CommitLog", "Value", 3e7, 6e7);
    // Compaction.
    gauge(M + "name=PendingTasks,type=Compaction", "Value", 1, 6);
    total(M + "name=CompletedTasks,type=Compaction", "Value", 2000, 2);
    total(M + "name=TotalCompactionsCompleted,type=Compaction", "Count", 1500, 1);
    total(M + "name=BytesCompacted,type=Compaction", "Count", 1L << 30, 200000);
    // Connections.
    total(M + "name=TotalTimeouts,type=Connection", "Count", 12, 1);
    // Dropped messages.
    String[] dropped = {"BATCH_REMOVE", "BATCH_STORE", "COUNTER_MUTATION", "HINT", "MUTATION",
        "PAGED_RANGE", "RANGE_SLICE", "READ", "READ_REPAIR", "REQUEST_RESPONSE", "_TRACE"};
    for (String s : dropped) {
      total(M + "name=Dropped,scope=" + s + ",type=DroppedMessage", "Count", 5, 1);
    }
    // Storage.
    gauge(M + "name=TotalHintsInProgress,type=Storage", "Count", 1, 4);
    total(M + "name=TotalHints,type=Storage", "Count", 300, 1);
    total(M + "name=Exceptions,type=Storage", "Count", 2, 1);
    gauge(M + "name=Load,type=Storage", "Count", 6e8, 7e8);
    // Thread pools.
    String[] internal = {"AntiEntropyStage", "CacheCleanupExecutor", "CompactionExecutor",
        "GossipStage", "HintsDispatcher", "InternalResponseStage", "MemtableFlushWriter",
        "MemtablePostFlush", "MemtableReclaimMemory", "MigrationStage", "MiscStage",
        "PendingRangeCalculator", "PerDiskMemtableFlushWriter_0", "Sampler",
        "SecondaryIndexManagement", "ValidationExecutor"};
    String[] request = {"CounterMutationStage", "MutationStage", "ReadRepairStage", "ReadStage",
        "RequestResponseStage", "ViewMutationStage"};
    for (String s : internal) pool("internal", s);
    for (String s : request) pool("request", s);
    pool("transport", "Native-Transport-Requests");
    // CQL.
    Supplier<Boolean> stalled = control.stall::get;
    total(M + "name=RegularStatementsExecuted,type=CQL", "Count", 1000000, 3000, stalled);
    total(M + "name=PreparedStatementsExecuted,type=CQL", "Count", 4000000, 9000, stalled);
    total(M + "name=PreparedStatementsEvicted,type=CQL", "Count", 40, 1);
    gauge(M + "name=PreparedStatementsCount,type=CQL", "Value", 80, 120);
    // Cluster membership: a three-node ring, all up.
    mbs.registerMBean(new Bean()
            .add("UpEndpointCount", () -> Integer.valueOf(3), "int")
            .add("DownEndpointCount", () -> Integer.valueOf(0), "int"),
        new ObjectName("org.apache.cassandra.net:type=FailureDetector"));
  }

  static void pool(String path, String scope) throws Exception {
    String p = M + "name=%s,path=" + path + ",scope=" + scope + ",type=ThreadPools";
    if (scope.equals("Native-Transport-Requests")) {
      Gauge active = new Gauge(2, 8, true);
      Gauge pending = new Gauge(1, 3, true);
      gauges.add(active);
      gauges.add(pending);
      register(String.format(p, "ActiveTasks"), "Value",
          () -> control.stall.get() ? Long.valueOf(128) : active.read(), "long");
      register(String.format(p, "PendingTasks"), "Value",
          () -> control.stall.get() ? Long.valueOf(400 + rnd.nextInt(50)) : pending.read(),
          "long");
      total(String.format(p, "CompletedTasks"), "Value", 5000000, 12000,
          control.stall::get);
      total(String.format(p, "TotalBlockedTasks"), "Count", 10, 1);
      return;
    }
    gauge(String.format(p, "ActiveTasks"), "Value", 1, 4);
    total(String.format(p, "CompletedTasks"), "Value", 10000, 50);
    gauge(String.format(p, "PendingTasks"), "Value", 1, 3);
    total(String.format(p, "TotalBlockedTasks"), "Count", 3, 1);
  }

  // N tables of keyspace "bulk" with constant sizes, and the keyspace's total.
  static void registerExtraTables(int n) throws Exception {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) {
      register(M + "keyspace=bulk,name=TotalDiskSpaceUsed,scope=extra" + i + ",type=ColumnFamily",
          "Count", () -> Long.valueOf(4096), "long");
    }
    final long total = 4096L * n;
    register(M + "keyspace=bulk,name=TotalDiskSpaceUsed,type=Keyspace", "Value",
        () -> Long.valueOf(total), "long");
  }

  static void registerSizes() throws Exception {
    // Keyspaces and their tables, with the disk space each uses.
    String[][] schema = {
      {"system", "local", "peers_v2", "size_estimates", "compaction_history"},
      {"system_schema", "tables", "columns", "keyspaces"},
      {"shop2019", "orders", "customers", "line_items"},
      {"shop2020", "orders", "customers"},
      {"metrics_ts", "points", "rollups_1m"},
    };
    for (String[] ks : schema) {
      List<Total> tables = new ArrayList<>();
      for (int i = 1; i < ks.length; i++) {
        Total t = new Total(1L << (16 + rnd.nextInt(12)), 500, null);
        totals.add(t);
        tables.add(t);
        register(M + "keyspace=" + ks[0] + ",name=TotalDiskSpaceUsed,scope=" + ks[i]
                + ",type=ColumnFamily",
            "Count", () -> Long.valueOf(t.v.get()), "long");
      }
      register(M + "keyspace=" + ks[0] + ",name=TotalDiskSpaceUsed,type=Keyspace", "Value",
          () -> {
            long sum = 0;
            for (Total t : tables) sum += t.v.get();
            return Long.valueOf(sum);
          },
          "long");
    }
  }

  // ---- HTTP ----
  static Map<String, String[]> queryParams(URI uri) {
    Map<String, String[]> m = new HashMap<>();
    String q = uri.getRawQuery();
    if (q == null) return m;
    for (String kv : q.split("&")) {
      int eq = kv.indexOf('=');
      String k = URLDecoder.decode(eq < 0 ? kv : kv.substring(0, eq), StandardCharsets.UTF_8);
      String v = eq < 0 ? "" : URLDecoder.decode(kv.substring(eq + 1), StandardCharsets.UTF_8);
      m.put(k, new String[] {v});
    }
    return m;
  }

  static void serve(HttpExchange ex, HttpRequestHandler handler) throws IOException {
    try {
      long slow = control.slowMillis.get();
      if (slow > 0) {
        try {
          Thread.sleep(slow);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
      URI uri = ex.getRequestURI();
      String path = uri.getPath();
      String pathInfo = path.length() > "/jolokia".length() ? path.substring("/jolokia".length())
                                                           : "/";
      Map<String, String[]> params = queryParams(uri);
      JSONAware json;
      try {
        if (ex.getRequestMethod().equals("POST")) {
          try (InputStream in = ex.getRequestBody()) {
            json = handler.handlePostRequest(uri.toString(), in, "utf-8", params);
          }
        } else if (ex.getRequestMethod().equals("GET")) {
          json = handler.handleGetRequest(uri.toString(), pathInfo, params);
        } else {
          ex.sendResponseHeaders(405, -1);
          return;
        }
      } catch (Throwable t) {
        json = handler.handleThrowable(t);
      }
      byte[] body = json.toJSONString().getBytes(StandardCharsets.UTF_8);
      ex.getResponseHeaders().set("Content-Type", "text/plain;charset=utf-8");
      ex.sendResponseHeaders(200, body.length);
      try (OutputStream out = ex.getResponseBody()) {
        out.write(body);
      }
    } finally {
      ex.close();
    }
  }

  static void usage() {
    System.err.println("usage: SandboxNode [--host H] [--port N] [--port-file PATH]"
        + " [--user U --password P] [--stall] [--slow MS] [--tables N]");
    System.exit(1);
  }

  public static void main(String[] args) throws Exception {
    String host = "127.0.0.1";
    int port = 8778;
    String portFile = null;
    String user = null;
    String password = null;
    int extraTables = 0;
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      boolean hasNext = i + 1 < args.length;
      switch (a) {
        case "--host" -> { if (!hasNext) usage(); host = args[++i]; }
        case "--port" -> { if (!hasNext) usage(); port = Integer.parseInt(args[++i]); }
        case "--port-file" -> { if (!hasNext) usage(); portFile = args[++i]; }
        case "--user" -> { if (!hasNext) usage(); user = args[++i]; }
        case "--password" -> { if (!hasNext) usage(); password = args[++i]; }
        case "--stall" -> control.stall.set(true);
        case "--slow" -> { if (!hasNext) usage(); control.setSlowMillis(Long.parseLong(args[++i])); }
        case "--tables" -> { if (!hasNext) usage(); extraTables = Integer.parseInt(args[++i]); }
        default -> usage();
      }
    }
    if ((user == null) != (password == null)) {
      System.err.println("SandboxNode: --user and --password go together");
      System.exit(1);
    }

    mbs = ManagementFactory.getPlatformMBeanServer();
    mbs.registerMBean(control, new ObjectName("sandbox:type=Control"));
    registerAll();
    registerSizes();
    registerExtraTables(extraTables);
    register("org.apache.cassandra.db:type=StorageService", "ClusterName",
        () -> "Sandbox Cluster", "java.lang.String");

    ScheduledExecutorService ticker = Executors.newSingleThreadScheduledExecutor(r -> {
      Thread t = new Thread(r, "sandbox-ticker");
      t.setDaemon(true);
      return t;
    });
    ticker.scheduleAtFixedRate(() -> {
      synchronized (rnd) {
        for (Total t : totals) t.step(rnd);
        for (Gauge g : gauges) g.step(rnd);
      }
    }, 1, 1, TimeUnit.SECONDS);

    LogHandler quiet = new LogHandler() {
      public void debug(String m) {}

      public void info(String m) {}

      public void error(String m, Throwable t) {
        System.err.println("SandboxNode: jolokia: " + m);
      }
    };
    Configuration config = new Configuration(ConfigKey.AGENT_ID, "sandbox-node",
        ConfigKey.DISCOVERY_ENABLED, "false", ConfigKey.INCLUDE_STACKTRACE, "false");
    BackendManager backend = new BackendManager(config, quiet);
    HttpRequestHandler handler = new HttpRequestHandler(config, backend, quiet);

    HttpServer server = HttpServer.create(new InetSocketAddress(host, port), 64);
    HttpContext ctx = server.createContext("/jolokia", ex -> serve(ex, handler));
    if (user != null) {
      final String u = user;
      final String p = password;
      ctx.setAuthenticator(new BasicAuthenticator("jolokia") {
        @Override
        public boolean checkCredentials(String gotUser, String gotPassword) {
          return u.equals(gotUser) && p.equals(gotPassword);
        }
      });
    }
    server.setExecutor(Executors.newFixedThreadPool(8));
    server.start();
    int bound = server.getAddress().getPort();
    if (portFile != null) {
      Path tmp = Path.of(portFile + ".tmp");
      Files.writeString(tmp, bound + "\n");
      Files.move(tmp, Path.of(portFile), java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }
    System.out.println("SandboxNode: listening on " + host + ":" + bound);
    System.out.flush();
  }
}
