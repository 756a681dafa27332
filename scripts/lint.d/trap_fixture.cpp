// Lines scripts/lint must flag (each marked with the finding it expects) and lines it must let
// pass. Never compiled; `scripts/lint --self-test` reads it.

asio::awaitable<int> bad_forms(Source& src, bool wide) {
  int a = wide ? co_await src.wide() : 0;  // expect: ternary
  int b = wide ? 1 : co_await src.narrow();  // expect: ternary
  int c = co_await src.flag() ? 1 : 2;  // expect: ternary
  Pair p{co_await src.first(), 2};  // expect: braced-init
  auto q = Pair{1, co_await src.second()};  // expect: braced-init
  use(std::vector<int>{co_await src.first()});  // expect: braced-init
  while (auto v = co_await src.next()) a += *v;  // expect: condition
  while (co_await src.more()) ++a;  // expect: condition
  if (auto v = co_await src.next()) b += *v;  // expect: condition
  if (!co_await src.more()) co_return 0;  // expect: condition
  for (const auto& item : co_await src.all()) c += item;  // expect: condition
  for (int i = 0; co_await src.more(); ++i) ++c;  // expect: condition
  switch (co_await src.kind()) {  // expect: condition
    default: break;
  }
  if (wide &&
      co_await src.more()) {  // expect: condition
    ++a;
  }
  co_await run_blocking(pool, [owned = std::move(buffer)] { use(owned); });  // expect: lambda
  co_await run_blocking(pool, [i] { return i * 2; });  // expect: lambda
  auto r = co_await post(ex, [=] { return a + b; });  // expect: lambda
  co_await tx.send(Answer{encode_ok(seq, "{}"), {}});  // expect: braced-temp
  auto w = co_await writer.write_frame(header, {});  // expect: braced-temp
  VORN_CO_TRY(auto opened, co_await open(Options{.sync = true}));  // expect: braced-temp
  co_await ch.send(  // expect: braced-temp
      std::vector<int>{1, 2});
  co_return a + b + c;
}

asio::awaitable<int> good_forms(Source& src, bool wide) {
  // The same jobs with each awaited value named in its own statement.
  int a = 0;
  if (wide) a = co_await src.wide();
  auto first = co_await src.first();
  Pair p{first, 2};
  for (;;) {
    auto v = co_await src.next();
    if (!v) break;
    a += *v;
  }
  const auto all = co_await src.all();
  for (const auto& item : all) a += item;
  const bool more = co_await src.more();
  if (!more) co_return 0;
  // A co_await in the body of an if, not its condition.
  if (wide) co_return co_await src.wide();
  if (wide ? more : !more) co_await src.narrow();
  // Lambdas that own nothing, or that are named before the await.
  co_await run_blocking(pool, [&] { use(a); });
  co_await run_blocking(pool, [&a, this] { use(a); });
  auto job = [owned = std::move(buffer)] { use(owned); };
  co_await run_blocking(pool, std::move(job));
  // A lambda made inside the body of a non-owning lambda in the awaited expression.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) { asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); }); },
      asio::use_awaitable);
  // Blocks that hold awaits: case labels, lambdas with a trailing return type, class bodies.
  switch (a) {
    case 1: {
      auto v = co_await src.first();
      a += v;
      break;
    }
  }
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(3); });
  struct Local {
    asio::awaitable<int> get(Source& s) { co_return co_await s.first(); }
  };
  auto pair = std::pair<int, bool>(co_await src.first(), false);
  int got = values[co_await src.index()];
  // Braced values named before the await, and braces inside a lambda body there.
  Answer answer{encode_ok(seq, "{}"), {}};
  co_await tx.send(std::move(answer));
  co_await run_blocking(pool, [&] { return Pair{1, 2}; });
  // A reviewed exception.
  co_await run_blocking(pool, [ptr] { use(*ptr); });  // lint: co_await-ok captures one pointer
  // Words in comments and strings are not code: while (co_await x) { co_await y ? 1 : 2 }
  log("while (co_await x) { a ? co_await b : c }");
  co_return a + got + pair.first;
}
