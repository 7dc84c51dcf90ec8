/*
 * Exercises signals and their receivers from outside: connect callables, emit values, then compare
 * who was called. Callables made by record and Listener methods append a name and the emitted
 * value to a Trace, so one vector comparison checks the order, the values and any skipped call
 * together. The connection and pending list sizes, plus the handles a receiver holds, show the
 * bookkeeping: a disconnect stops delivery at once, while new connections and the removal of dead
 * entries wait until the outermost emission ends. An emission nested in a callback gets through
 * only if the running connection was disconnected or blocked first. The last two cases use
 * SignalImpl<true, int>, re-entered on one thread and then shared by two.
 */
#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Talvenor;

namespace {

using Trace = std::vector<std::string>;
using IntSignal = Signal<int>;
using Handle = IntSignal::Handle;

// A function that appends "<name><value>" to the trace.
IntSignal::Function record(Trace& trace, std::string name)
{
	// The trace is captured by reference and must be alive at each emission, while the name is
	// copied because the parameter dies when record returns.
	return [&trace, name](int value) { trace.push_back(name + std::to_string(value)); };
}

// A receiver that appends "<name><value>" to a shared trace.
class Listener : public SignalReceiver
{
public:
	Listener(Trace& trace, std::string name)
		: m_trace(&trace)
		, m_name(std::move(name))
	{
	}

	void onValue(int value) { m_trace->push_back(m_name + std::to_string(value)); }
	// The added "c" tells this overload apart in a trace: value 3 on a listener named "l" gives
	// "lc3", not "l3".
	void onValueConst(int value) const { m_trace->push_back(m_name + "c" + std::to_string(value)); }

	// Number of connection handles the receiver holds: addConnection adds one, removeConnection drops one.
	std::size_t held() const { return connections().size(); }

private:
	// Not owned. A copied Listener writes to the same trace as its original.
	Trace* m_trace;
	std::string m_name;
};

// A callable that counts how often it is copied.
struct CopyCounter
{
	// Both counters live outside the object, so copies and moved instances all add to the same two
	// totals.
	int* copies;
	int* calls;
	CopyCounter(int* copies, int* calls)
		: copies(copies)
		, calls(calls)
	{
	}
	CopyCounter(const CopyCounter& other)
		: copies(other.copies)
		, calls(other.calls)
	{
		// The body has no parameter of that name, so this is the member pointer just copied from
		// the other object.
		++*copies;
	}
	// Must be declared: the user-written copy constructor suppresses the implicit move, and moves
	// would then fall back to copying and be counted.
	CopyCounter(CopyCounter&&) = default;
	void operator()(int) const { ++*calls; }
};

// A typed null selects the receiver form of disconnect, which can also be called with a handle or
// a connection pointer.
const SignalReceiver* noReceiver = nullptr;

}

TEST(Signal, EmptyFunctionConnectsNothing)
{
	IntSignal signal;
	Trace trace;
	Listener listener(trace, "l");
	// A null function pointer has to be recognised as empty too, not wrapped into a callable that
	// would crash when emitted.
	void (*nullFunction)(int) = nullptr;

	EXPECT_EQ(signal.connect(&listener, IntSignal::Function()), nullptr);
	EXPECT_EQ(signal.connect(&listener, nullFunction), nullptr);
	EXPECT_EQ(signal.connect(IntSignal::Function()), nullptr);
	// A method without an object cannot be called, so this connects nothing. A null receiver with
	// a complete callable does connect, as ConnectionsWithoutReceiver shows.
	EXPECT_EQ(signal.connect(static_cast<Listener*>(nullptr), &Listener::onValue), nullptr);

	EXPECT_EQ(signal.connectionListSize(), 0u);
	EXPECT_EQ(signal.pendingListSize(), 0u);
	EXPECT_EQ(listener.held(), 0u) << "addConnection must not run for an empty function";
	EXPECT_FALSE(signal.isConnectedTo(&listener));
	signal.emitSignal(1);
	EXPECT_TRUE(trace.empty());
}

TEST(Signal, DeliveryFollowsConnectionOrderAndKeepsDuplicates)
{
	IntSignal signal;
	Trace trace;
	Listener a(trace, "a");
	Listener b(trace, "b");

	// b is connected before a, and a second time later, so a delivery grouped or sorted by
	// receiver, or one that merges equal connections, would give a different trace.
	Handle first = signal.connect(&b, &Listener::onValue);
	signal.connect(record(trace, "free"));
	signal.connect(&a, &Listener::onValue);
	Handle again = signal.connect(&b, &Listener::onValue);
	signal.connect(&a, record(trace, "afn"));

	ASSERT_NE(first, nullptr);
	EXPECT_NE(first, again);
	EXPECT_EQ(first->signal(), &signal);
	EXPECT_EQ(first->receiver(), &b);
	EXPECT_TRUE(first->isConnected());
	EXPECT_FALSE(first->isBlocked());
	// Connections made with a receiver and a free callable count for the receiver as well: a holds
	// its method and "afn".
	EXPECT_EQ(a.held(), 2u);
	EXPECT_EQ(b.held(), 2u);

	signal.emitSignal(7);
	EXPECT_EQ(trace, (Trace{"b7", "free7", "a7", "b7", "afn7"}));
	trace.clear();
	signal.emitSignal(8);
	EXPECT_EQ(trace, (Trace{"b8", "free8", "a8", "b8", "afn8"}));
}

TEST(Signal, ConstSignalAndConstObjectConnectAndEmit)
{
	// Connecting, emitting and disconnecting all have to work through a const reference to the
	// object that holds the signal.
	struct Owner
	{
		IntSignal changed;
	};
	Owner owner;
	const Owner& constOwner = owner;
	Trace trace;
	// A const receiver can only be connected to a const method, hence onValueConst.
	const Listener listener(trace, "l");

	Handle handle = constOwner.changed.connect(&listener, &Listener::onValueConst);
	EXPECT_EQ(handle->receiver(), &listener);
	constOwner.changed.emitSignal(3);
	EXPECT_EQ(trace, (Trace{"lc3"}));
	EXPECT_TRUE(constOwner.changed.disconnect(handle));
}

TEST(Signal, EmissionCopiesNoFunction)
{
	IntSignal signal;
	int copies = 0;
	int calls = 0;
	for (int i = 0; i < 5; ++i)
		signal.connect(CopyCounter(&copies, &calls));
	// Connecting may copy the callable, so that number is only the baseline. The ten emissions
	// below must add nothing to it while making 5 * 10 = 50 calls.
	const int copiesAfterConnect = copies;

	for (int i = 0; i < 10; ++i)
		signal.emitSignal(i);
	EXPECT_EQ(calls, 50);
	EXPECT_EQ(copies, copiesAfterConnect);
}

TEST(Signal, ConnectionMadeDuringEmissionWaitsForTheNextOne)
{
	IntSignal signal;
	Trace trace;
	// Captured by reference and assigned after connect returns. The callback reads it only during
	// an emission, when it is set.
	Handle bHandle;
	std::size_t pendingInside = 0;
	std::size_t listInside = 0;

	signal.connect([&](int v) {
		trace.push_back("a" + std::to_string(v));
		// Emissions 1 and 2 each add one recorder, "n1:" and "n2:". Emission 3 adds none, so its
		// trace shows just those two.
		if (v < 3)
			signal.connect(record(trace, "n" + std::to_string(v) + ":"));
	});
	bHandle = signal.connect([&](int v) {
		trace.push_back("b" + std::to_string(v));
		if (v == 1)
		{
			// Own connection gone, so the nested emission goes through; it must not see n1.
			signal.disconnect(bHandle);
			signal.emitSignal(2);
			// Read after the nested emission has returned but with the outer one still running,
			// the moment at which an early merge of the pending list would show.
			pendingInside = signal.pendingListSize();
			listInside = signal.connectionListSize();
		}
	});
	signal.connect(record(trace, "c"));

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"a1", "b1", "a2", "c2", "c1"}));
	EXPECT_EQ(pendingInside, 2u) << "connections made by the outer and the nested emission wait";
	EXPECT_EQ(listInside, 3u) << "nothing is compacted before the outermost emission ends";
	EXPECT_EQ(signal.pendingListSize(), 0u);
	// Three entries, minus the disconnected b, plus n1 and n2, make four.
	EXPECT_EQ(signal.connectionListSize(), 4u);

	trace.clear();
	signal.emitSignal(3);
	EXPECT_EQ(trace, (Trace{"a3", "c3", "n1:3", "n2:3"}));
}

TEST(Signal, CallbackStopsALaterConnection)
{
	struct Case
	{
		const char* name;
		// One signature for all ways of stopping: each case uses the signal, the handle or the
		// owned receiver and ignores the rest.
		std::function<void(IntSignal&, Handle&, std::unique_ptr<Listener>&)> stop;
		// The list starts with three entries. A disconnected one is removed when the emission
		// ends, leaving 2, while a blocked one keeps its place, leaving 3.
		std::size_t listSizeAfter;
	};
	const std::vector<Case> cases = {
		{"disconnect(handle)", [](IntSignal& s, Handle& h, std::unique_ptr<Listener>&) { EXPECT_TRUE(s.disconnect(h)); }, 2},
		{"connection's own disconnect", [](IntSignal&, Handle& h, std::unique_ptr<Listener>&) { EXPECT_TRUE(h->disconnect()); }, 2},
		{"disconnect(receiver)", [](IntSignal& s, Handle&, std::unique_ptr<Listener>& l) { s.disconnect(l.get()); }, 2},
		{"receiver destroyed", [](IntSignal&, Handle&, std::unique_ptr<Listener>& l) { l.reset(); }, 2},
		{"connection blocked", [](IntSignal&, Handle& h, std::unique_ptr<Listener>&) { h->setBlocked(true); }, 3},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		IntSignal signal;
		Trace trace;
		auto later = std::make_unique<Listener>(trace, "later");
		Handle laterHandle;
		signal.connect([&](int v) {
			trace.push_back("first" + std::to_string(v));
			// Stops only once. On the second emission the handle is already disconnected, so
			// disconnect would return false and fail the expectation inside the case.
			if (v == 1)
				c.stop(signal, laterHandle, later);
		});
		laterHandle = signal.connect(later.get(), &Listener::onValue);
		signal.connect(record(trace, "last"));

		signal.emitSignal(1);
		EXPECT_EQ(trace, (Trace{"first1", "last1"}));
		EXPECT_EQ(signal.connectionListSize(), c.listSizeAfter);

		// A second emission shows that the stop lasts, and that the list still works after the
		// dead entry was removed.
		trace.clear();
		signal.emitSignal(2);
		EXPECT_EQ(trace, (Trace{"first2", "last2"}));
	}
}

TEST(Signal, DisconnectByHandle)
{
	IntSignal signal;
	IntSignal other;
	Trace trace;
	Listener listener(trace, "l");
	Handle first = signal.connect(&listener, &Listener::onValue);
	Handle second = signal.connect(&listener, &Listener::onValue);
	// The receiver holds handles from two signals, so each disconnect below must drop exactly one
	// and leave the others in order.
	Handle foreign = other.connect(&listener, &Listener::onValue);
	ASSERT_EQ(listener.held(), 3u);

	EXPECT_TRUE(signal.disconnect(first));
	EXPECT_FALSE(first->isConnected());
	EXPECT_EQ(listener.held(), 2u);
	EXPECT_EQ(signal.connectionListSize(), 2u) << "the entry stays until the next compaction";

	EXPECT_FALSE(signal.disconnect(first));
	EXPECT_FALSE(first->disconnect());
	EXPECT_FALSE(signal.disconnect(Handle()));
	// The cast is needed to pick the overload that takes a connection pointer; a null one is
	// refused like an empty handle.
	EXPECT_FALSE(signal.disconnect(static_cast<SignalConnection*>(nullptr)));
	EXPECT_FALSE(signal.disconnect(foreign)) << "a handle of another signal";
	EXPECT_TRUE(foreign->isConnected());
	EXPECT_EQ(listener.connections(), (std::vector<Handle>{second, foreign}));

	signal.emitSignal(1);
	other.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"l1", "l2"}));
	// The emission removed the entry of first, leaving second.
	EXPECT_EQ(signal.connectionListSize(), 1u);

	// The base class disconnects by raw pointer under the same rules: true once, then false, and
	// false for second, which belongs to the other signal.
	SignalBase& base = other;
	EXPECT_TRUE(base.disconnect(foreign.get()));
	EXPECT_FALSE(base.disconnect(foreign.get()));
	EXPECT_FALSE(base.disconnect(second.get()));
	EXPECT_EQ(listener.connections(), (std::vector<Handle>{second}));
}

TEST(Signal, DisconnectReceiverDuringEmissionCompactsAfterTheOutermost)
{
	IntSignal signal;
	Trace trace;
	Listener r(trace, "r");
	Handle killer;
	std::size_t listAfterNested = 0;
	// Starts as the opposite of the expected result, so the check fails if the callback never ran.
	bool connectedInside = true;

	// Drops both connections of r, then its own so that the nested emission is delivered. Emitting
	// 1 gives killer1, then o2 from the nested emission, then o1 as the outer walk goes on past
	// the dead entries.
	killer = signal.connect([&](int v) {
		trace.push_back("killer" + std::to_string(v));
		signal.disconnect(&r);
		connectedInside = signal.isConnectedTo(&r);
		signal.disconnect(killer);
		signal.emitSignal(v + 1);
		listAfterNested = signal.connectionListSize();
	});
	signal.connect(&r, &Listener::onValue);
	signal.connect(record(trace, "o"));
	signal.connect(&r, &Listener::onValue);
	ASSERT_EQ(r.held(), 2u);

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"killer1", "o2", "o1"}));
	EXPECT_FALSE(connectedInside);
	EXPECT_EQ(listAfterNested, 4u) << "a nested emission must not compact the list the outer one walks";
	// Of killer, r, o and r, only o is left once the outer emission has ended.
	EXPECT_EQ(signal.connectionListSize(), 1u);
	EXPECT_EQ(r.held(), 0u);
}

TEST(Signal, BlockingTheWholeSignal)
{
	IntSignal signal;
	int calls = 0;
	Handle handle = signal.connect([&](int) { ++calls; });

	EXPECT_FALSE(signal.isBlocked());
	// setBlocked returns the previous state, which is what lets a caller put it back: false on the
	// first call, true on the repeat.
	EXPECT_FALSE(signal.setBlocked(true));
	EXPECT_TRUE(signal.setBlocked(true));
	signal.emitSignal(1);
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(signal.setBlocked(false));
	EXPECT_EQ(calls, 0) << "unblocking replays nothing";
	EXPECT_TRUE(handle->isConnected());
	EXPECT_FALSE(handle->isBlocked());
	signal.emitSignal(2);
	EXPECT_EQ(calls, 1);

	{
		SignalBlocker outer(signal);
		{
			SignalBlocker inner(signal);
			signal.emitSignal(3);
		}
		EXPECT_TRUE(signal.isBlocked()) << "the inner blocker restores what it found";
		signal.emitSignal(4);
	}
	EXPECT_FALSE(signal.isBlocked());
	// Emissions 3 and 4 were both swallowed, the second of them after the inner blocker had
	// already gone.
	EXPECT_EQ(calls, 1);
	signal.emitSignal(5);
	EXPECT_EQ(calls, 2);

	SignalBase& base = signal;
	// Blocked by hand before the blocker is created, so the state it finds, and must leave behind,
	// is true.
	EXPECT_FALSE(base.setBlocked(true));
	{
		SignalBlocker blocker(base);
	}
	EXPECT_TRUE(signal.isBlocked()) << "a blocker of a blocked signal leaves it blocked";
	EXPECT_TRUE(base.setBlocked(false));
}

TEST(Signal, ReceiverBlockerSkipsOnlyThatReceiversConnectionsOnThatSignal)
{
	IntSignal first;
	IntSignal second;
	Trace trace;
	Listener a(trace, "a");
	Listener b(trace, "b");
	// a has a method and a plain callable on first, and both must be blocked; its connection on
	// second must stay open.
	Handle aMethod = first.connect(&a, &Listener::onValue);
	first.connect(&b, &Listener::onValue);
	Handle aFunction = first.connect(&a, record(trace, "afn"));
	Handle aOnSecond = second.connect(&a, &Listener::onValue);

	{
		SignalBlocker blocker(first, a);
		EXPECT_TRUE(aMethod->isBlocked());
		EXPECT_TRUE(aFunction->isBlocked());
		EXPECT_FALSE(aOnSecond->isBlocked());
		EXPECT_TRUE(aMethod->isConnected());
		EXPECT_TRUE(first.isConnectedTo(&a));
		EXPECT_FALSE(first.isBlocked());

		first.emitSignal(1);
		second.emitSignal(2);
		EXPECT_EQ(trace, (Trace{"b1", "a2"}));
		{
			// Created while the connections are already blocked and destroyed at once, before the
			// next emission.
			SignalBlocker inner(first, a);
		}
		trace.clear();
		first.emitSignal(3);
		EXPECT_EQ(trace, (Trace{"b3"})) << "an inner blocker must not unblock what an outer one blocked";
		EXPECT_EQ(first.connectionListSize(), 3u) << "blocked connections stay in the list";
	}
	EXPECT_FALSE(aMethod->isBlocked());
	EXPECT_FALSE(aFunction->isBlocked());
	trace.clear();
	first.emitSignal(4);
	EXPECT_EQ(trace, (Trace{"a4", "b4", "afn4"}));
}

TEST(Signal, NestedEmissionFromALiveConnectionReachesNobody)
{
	IntSignal signal;
	IntSignal relay;
	Trace trace;
	signal.connect(record(trace, "a"));
	// This connection stays connected and unblocked while it emits, so the nested emission is
	// dropped and neither a10 nor a20 shows up.
	signal.connect([&](int v) {
		trace.push_back("b" + std::to_string(v));
		if (v == 1)
			signal.emitSignal(10);
		if (v == 2)
			relay.emitSignal(20);
	});
	signal.connect(record(trace, "c"));
	// Sends the value back into the first signal, whose callback is still running, so the nesting
	// is indirect.
	relay.connect([&](int v) { signal.emitSignal(v); });

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"a1", "b1", "c1"}));
	trace.clear();
	signal.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"a2", "b2", "c2"})) << "also when the nested emission comes through another signal";
	trace.clear();
	// Value 3 triggers no nesting, which confirms that the dropped emissions left nothing behind.
	signal.emitSignal(3);
	EXPECT_EQ(trace, (Trace{"a3", "b3", "c3"}));
}

TEST(Signal, NestedEmissionAfterStoppingOwnConnectionReachesTheOthers)
{
	struct Case
	{
		const char* name;
		// Disconnecting ends the connection for good, whereas the blocker in the third case ends
		// with its scope, so b takes part in emission 3 again.
		bool ownConnectionSurvives;
	};
	const std::vector<Case> cases = {{"own handle disconnected", false}, {"own receiver disconnected", false}, {"own receiver blocked", true}};
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		SCOPED_TRACE(cases[i].name);
		IntSignal signal;
		Trace trace;
		// Its name never reaches the trace: the connection runs the lambda, and self serves only
		// as the receiver to disconnect or block.
		Listener self(trace, "unused");
		Handle own;
		signal.connect(record(trace, "a"));
		own = signal.connect(&self, [&](int v) {
			trace.push_back("b" + std::to_string(v));
			// Only emission 1 nests. In the blocked case b is still connected at emission 3 and
			// would otherwise emit 2 once more.
			if (v != 1)
				return;
			if (i == 0)
				signal.disconnect(own);
			else if (i == 1)
				signal.disconnect(&self);
			else
			{
				SignalBlocker blocker(signal, self);
				signal.emitSignal(2);
				return;
			}
			signal.emitSignal(2);
		});
		signal.connect(record(trace, "c"));
		signal.connect(record(trace, "d"));

		signal.emitSignal(1);
		// The nested emission runs to its end inside b, so a2, c2 and d2 come before the outer c1
		// and d1, and b2 is absent.
		EXPECT_EQ(trace, (Trace{"a1", "b1", "a2", "c2", "d2", "c1", "d1"}));

		trace.clear();
		signal.emitSignal(3);
		if (cases[i].ownConnectionSurvives)
			EXPECT_EQ(trace, (Trace{"a3", "b3", "c3", "d3"}));
		else
			EXPECT_EQ(trace, (Trace{"a3", "c3", "d3"}));
	}
}

TEST(Signal, ThrowingCallableStopsTheEmissionAndLeavesTheSignalIdle)
{
	IntSignal signal;
	Trace trace;
	Handle dHandle;
	// Leaves a pending connection behind before b throws, so the cleanup after the exception has
	// both an addition and a removal to do.
	signal.connect([&](int v) {
		trace.push_back("a" + std::to_string(v));
		if (v == 1)
			signal.connect(record(trace, "n"));
	});
	signal.connect([&](int v) {
		trace.push_back("b" + std::to_string(v));
		if (v == 1)
		{
			signal.disconnect(dHandle);
			throw std::runtime_error("callback failed");
		}
	});
	signal.connect(record(trace, "c"));
	dHandle = signal.connect(record(trace, "d"));

	EXPECT_THROW(signal.emitSignal(1), std::runtime_error);
	EXPECT_EQ(trace, (Trace{"a1", "b1"}));
	EXPECT_EQ(signal.pendingListSize(), 0u);
	// The count is four before and after, so it proves little alone; the next trace shows n in the
	// place of d.
	EXPECT_EQ(signal.connectionListSize(), 4u) << "compacted: d dropped, n joined";

	trace.clear();
	signal.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"a2", "b2", "c2", "n2"}));
}

TEST(Signal, ThrowFromANestedEmissionLeavesTheSignalIdle)
{
	IntSignal signal;
	Trace trace;
	Handle own;
	signal.connect(record(trace, "a"));
	own = signal.connect([&](int v) {
		trace.push_back("b" + std::to_string(v));
		// Needed for the nested emission to be delivered at all; without it c would not be reached
		// with 2 and nothing would throw.
		signal.disconnect(own);
		signal.emitSignal(2);
	});
	signal.connect([&](int v) {
		trace.push_back("c" + std::to_string(v));
		if (v == 2)
			throw std::runtime_error("nested failure");
	});

	EXPECT_THROW(signal.emitSignal(1), std::runtime_error);
	// The exception leaves both emissions, so c1 is missing. The list then holds a and c, with the
	// entry of b removed.
	EXPECT_EQ(trace, (Trace{"a1", "b1", "a2", "c2"}));
	EXPECT_EQ(signal.connectionListSize(), 2u);

	// Were the running connection left set, this emission would count as nested and reach nobody.
	trace.clear();
	signal.emitSignal(3);
	EXPECT_EQ(trace, (Trace{"a3", "c3"}));
}

TEST(Signal, DestroyingTheSignalDisconnectsEverythingOnce)
{
	Trace trace;
	Listener r(trace, "r");
	// Outlives the signal and is destroyed after it, the reverse of gone, which is destroyed
	// first.
	auto late = std::make_unique<Listener>(trace, "late");
	auto gone = std::make_unique<Listener>(trace, "gone");
	IntSignal other;
	auto signal = std::make_unique<IntSignal>();

	Handle method = signal->connect(&r, &Listener::onValue);
	Handle function = signal->connect(&r, record(trace, "rfn"));
	Handle free = signal->connect(record(trace, "free"));
	Handle done = signal->connect(&r, &Listener::onValue);
	Handle lateHandle = signal->connect(late.get(), &Listener::onValue);
	// A receiver that goes after its connection was disconnected: nobody may call it again.
	Handle goneHandle = signal->connect(gone.get(), &Listener::onValue);
	EXPECT_TRUE(signal->disconnect(goneHandle));
	gone.reset();
	Handle onOther = other.connect(&r, &Listener::onValue);
	EXPECT_TRUE(signal->disconnect(done));
	// Method, function and the connection on other: the one in done was already dropped.
	ASSERT_EQ(r.held(), 3u);

	signal.reset();

	for (const Handle& h : {method, function, free, done, lateHandle, goneHandle})
	{
		EXPECT_FALSE(h->isConnected());
		EXPECT_FALSE(h->disconnect()) << "must not reach the destroyed signal";
	}
	// Checked after the loop because its initializer list holds copies of the handles, which would
	// raise the count while it runs.
	EXPECT_EQ(method.use_count(), 1) << "the signal and the receiver released their shares";
	EXPECT_EQ(r.connections(), (std::vector<Handle>{onOther}));
	EXPECT_EQ(late->held(), 0u);
	late.reset();  // must not touch the destroyed signal

	other.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"r1"}));
}

TEST(Signal, DeletingThroughTheBaseClassDisconnects)
{
	Trace trace;
	Listener r(trace, "r");
	auto owned = std::make_unique<IntSignal>();
	Handle handle = owned->connect(&r, &Listener::onValue);
	// Deletion now goes through a SignalBase pointer, which is well defined only with a virtual
	// destructor there. The derived cleanup must still run.
	std::unique_ptr<SignalBase> base = std::move(owned);
	base.reset();
	EXPECT_FALSE(handle->isConnected());
	EXPECT_EQ(r.held(), 0u);
}

TEST(Signal, ReceiverDestroyedFirstIsNeverCalled)
{
	IntSignal signal;
	IntSignal other;
	Trace trace;
	auto r = std::make_unique<Listener>(trace, "r");
	Handle h1 = signal.connect(r.get(), &Listener::onValue);
	Handle h2 = signal.connect(r.get(), &Listener::onValue);
	Handle hOther = other.connect(r.get(), &Listener::onValue);
	signal.connect(record(trace, "free"));

	r.reset();
	EXPECT_FALSE(h1->isConnected());
	EXPECT_FALSE(h2->isConnected());
	EXPECT_FALSE(hOther->isConnected());

	signal.emitSignal(1);
	other.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"free1"}));
	// The emission removed the two dead entries of r, leaving only the free function.
	EXPECT_EQ(signal.connectionListSize(), 1u);
	EXPECT_EQ(other.connectionListSize(), 0u);
}

TEST(Signal, ReceiverDestroyedByAnEarlierCallbackIsSkipped)
{
	IntSignal signal;
	Trace trace;
	auto r = std::make_unique<Listener>(trace, "r");
	signal.connect([&](int v) {
		trace.push_back("a" + std::to_string(v));
		// Destroys a receiver whose entry is next in the walk, so the entry must be found
		// disconnected before its method is called.
		r.reset();
	});
	signal.connect(r.get(), &Listener::onValue);
	signal.connect(record(trace, "c"));

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"a1", "c1"}));
	EXPECT_EQ(signal.connectionListSize(), 2u);
}

TEST(Signal, ConnectionsWithoutReceiver)
{
	IntSignal signal;
	Trace trace;
	Listener r(trace, "r");
	Handle f1 = signal.connect(record(trace, "f"));
	Handle rh = signal.connect(&r, &Listener::onValue);
	// A null receiver given explicitly counts the same as none given.
	Handle f2 = signal.connect(nullptr, record(trace, "g"));
	EXPECT_EQ(f1->receiver(), nullptr);
	EXPECT_EQ(f2->receiver(), nullptr);
	EXPECT_TRUE(signal.isConnectedTo(noReceiver));

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"f1", "r1", "g1"}));

	// Must match the receiver exactly: connections without one have a null receiver and stay.
	signal.disconnect(&r);
	EXPECT_TRUE(f1->isConnected());
	EXPECT_TRUE(f2->isConnected());
	EXPECT_EQ(signal.connectionListSize(), 2u);

	Handle rh2 = signal.connect(&r, &Listener::onValue);
	// Null here means the connections without a receiver, not all of them, so the one of r
	// survives.
	signal.disconnect(noReceiver);
	EXPECT_FALSE(f1->isConnected());
	EXPECT_FALSE(f2->isConnected());
	EXPECT_TRUE(rh2->isConnected());
	EXPECT_EQ(r.held(), 1u);
	EXPECT_FALSE(signal.isConnectedTo(noReceiver));
	EXPECT_EQ(signal.connectionListSize(), 1u) << "compacted at once when idle";

	trace.clear();
	signal.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"r2"}));
}

TEST(Signal, IsConnectedTo)
{
	IntSignal signal;
	IntSignal other;
	Trace trace;
	Listener r(trace, "r");
	Listener s(trace, "s");
	EXPECT_FALSE(signal.isConnectedTo(&r));
	EXPECT_FALSE(signal.isConnectedTo(noReceiver));

	Handle h = signal.connect(&r, &Listener::onValue);
	other.connect(&s, &Listener::onValue);
	EXPECT_TRUE(signal.isConnectedTo(&r));
	EXPECT_FALSE(signal.isConnectedTo(&s));

	h->setBlocked(true);
	EXPECT_TRUE(signal.isConnectedTo(&r)) << "a blocked connection is still connected";
	h->setBlocked(false);

	// Both flags start opposite to what is expected, so neither check can pass without the
	// callback having run.
	bool pendingSeen = false;
	bool disconnectedSeen = true;
	signal.connect([&](int) {
		signal.connect(&s, &Listener::onValue);
		pendingSeen = signal.isConnectedTo(&s);
		signal.disconnect(h);
		disconnectedSeen = signal.isConnectedTo(&r);
	});
	signal.emitSignal(1);
	EXPECT_TRUE(pendingSeen) << "a connection in the pending list counts";
	EXPECT_FALSE(disconnectedSeen) << "a disconnected entry that is not yet compacted does not count";
	EXPECT_TRUE(signal.isConnectedTo(&s));
	EXPECT_FALSE(signal.isConnectedTo(&r));
}

TEST(Signal, DisconnectAll)
{
	IntSignal signal;
	IntSignal other;
	Trace trace;
	Listener r(trace, "r");
	Handle a = signal.connect(&r, &Listener::onValue);
	Handle b = signal.connect(record(trace, "b"));
	Handle onOther = other.connect(&r, &Listener::onValue);

	signal.disconnectAll();
	EXPECT_FALSE(a->isConnected());
	EXPECT_FALSE(b->isConnected());
	EXPECT_EQ(r.connections(), (std::vector<Handle>{onOther}));
	EXPECT_EQ(signal.connectionListSize(), 0u);

	// During an emission: the rest is skipped, pending connections go too, compaction waits.
	Handle made;
	std::size_t listInside = 0;
	// Connects, then disconnects everything, itself included. The list still shows its two
	// entries, killer and r, and the pending connection is disconnected before it ever joined.
	signal.connect([&](int v) {
		trace.push_back("killer" + std::to_string(v));
		made = signal.connect(&r, &Listener::onValue);
		signal.disconnectAll();
		listInside = signal.connectionListSize();
	});
	signal.connect(&r, &Listener::onValue);
	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"killer1"}));
	EXPECT_EQ(listInside, 2u);
	EXPECT_FALSE(made->isConnected());
	EXPECT_EQ(signal.connectionListSize(), 0u);
	EXPECT_EQ(signal.pendingListSize(), 0u);
	EXPECT_EQ(r.connections(), (std::vector<Handle>{onOther}));

	// The signal stays usable.
	signal.connect(record(trace, "again"));
	trace.clear();
	signal.emitSignal(2);
	EXPECT_EQ(trace, (Trace{"again2"}));
}

TEST(Signal, DebouncingDeliversOnePendingEmission)
{
	Signal<> signal;
	int calls = 0;
	signal.connect([&] { ++calls; });
	EXPECT_FALSE(signal.isDebouncing());

	signal.setDebouncing(true);
	EXPECT_TRUE(signal.isDebouncing());
	// Three emissions while debouncing collapse into one call, made when debouncing is switched
	// off.
	signal.emitSignal();
	signal.emitSignal();
	signal.emitSignal();
	EXPECT_EQ(calls, 0);
	signal.setDebouncing(false);
	EXPECT_EQ(calls, 1);
	// The pending emission was used up by the first switch-off, so a repeat delivers nothing.
	signal.setDebouncing(false);
	EXPECT_EQ(calls, 1);

	signal.setDebouncing(true);
	signal.setDebouncing(false);
	EXPECT_EQ(calls, 1) << "nothing pending, nothing delivered";

	// A blocked signal records no pending emission.
	signal.setDebouncing(true);
	// Both states are lifted again before the check, so a recorded emission would show up as a
	// second call.
	signal.setBlocked(true);
	signal.emitSignal();
	signal.setBlocked(false);
	signal.setDebouncing(false);
	EXPECT_EQ(calls, 1);

	signal.emitSignal();
	EXPECT_EQ(calls, 2);
}

TEST(SignalReceiver, CopyOrMoveStartsEmpty)
{
	IntSignal signal;
	Trace trace;
	Listener r(trace, "r");
	Listener other(trace, "x");
	signal.connect(&r, &Listener::onValue);
	signal.connect(&other, &Listener::onValue);
	{
		// Copies only the receiver part of r. A copy that took over the handles would disconnect
		// them from r when it is destroyed.
		SignalReceiver copy(r);
		EXPECT_TRUE(copy.connections().empty());
		SignalReceiver moved(std::move(copy));
		EXPECT_TRUE(moved.connections().empty());
		Listener copiedListener(r);
		EXPECT_EQ(copiedListener.held(), 0u);
		EXPECT_EQ(r.held(), 1u);
		// The cast assigns the base part alone, so other keeps its name and its later call is
		// still traced as "x1".
		static_cast<SignalReceiver&>(other) = r;
		EXPECT_EQ(other.held(), 1u) << "assignment keeps the target's own connections";
	}
	// The copies went without disconnecting anything of the original.
	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"r1", "x1"}));
	EXPECT_EQ(r.held(), 1u);
}

TEST(LockedSignal, CallbackConnectsAndEmitsAgainOnTheSameThread)
{
	SignalImpl<true, int> signal;
	Trace trace;
	SignalImpl<true, int>::Handle own;
	// Connects, disconnects and emits from inside a callback, which would hang if a non-recursive
	// lock were held during the call. The nested emission reaches b but not the pending n.
	own = signal.connect([&](int v) {
		trace.push_back("a" + std::to_string(v));
		if (v != 1)
			return;
		signal.connect(record(trace, "n"));
		signal.disconnect(own);
		signal.emitSignal(2);
	});
	signal.connect(record(trace, "b"));

	signal.emitSignal(1);
	EXPECT_EQ(trace, (Trace{"a1", "b2", "b1"}));
	trace.clear();
	signal.emitSignal(3);
	EXPECT_EQ(trace, (Trace{"b3", "n3"}));
}

TEST(LockedSignal, ConcurrentConnectAndEmit)
{
	struct Counter : SignalReceiver
	{
		// Incremented on the emitting thread and read on the main one.
		std::atomic<int> calls{0};
		void onValue(int) { ++calls; }
	};
	constexpr int emissions = 2000;
	constexpr int receivers = 200;

	SignalImpl<true, int> signal;
	std::atomic<int> baseCalls{0};
	// Connected before either thread starts, so it must see each of the 2000 emissions however the
	// connecting thread interferes.
	signal.connect([&](int) { ++baseCalls; });
	std::vector<std::unique_ptr<Counter>> counters;
	for (int i = 0; i < receivers; ++i)
		counters.push_back(std::make_unique<Counter>());

	std::thread emitter([&] {
		for (int i = 0; i < emissions; ++i)
			signal.emitSignal(i);
	});
	std::thread connector([&] {
		for (int i = 0; i < receivers; ++i)
		{
			signal.connect(counters[i].get(), &Counter::onValue);
			// Odd receivers are disconnected right after connecting, so entries are added and
			// dropped while the emitter walks the list.
			if (i % 2 == 1)
				signal.disconnect(counters[i].get());
		}
	});
	emitter.join();
	connector.join();
	EXPECT_EQ(baseCalls, emissions);

	// How many emissions a receiver caught depends on timing. Only the difference made by one more
	// emission, with both threads joined, can be checked exactly.
	std::vector<int> before;
	for (auto& c : counters)
		before.push_back(c->calls);
	signal.emitSignal(-1);
	EXPECT_EQ(baseCalls, emissions + 1);
	// The base connection plus the 100 even receivers: 101 entries, with the disconnected odd ones
	// removed.
	EXPECT_EQ(signal.connectionListSize(), std::size_t(1 + receivers / 2));
	EXPECT_EQ(signal.pendingListSize(), 0u);
	for (int i = 0; i < receivers; ++i)
	{
		EXPECT_EQ(counters[i]->calls - before[i], i % 2 == 0 ? 1 : 0) << "receiver " << i;
		EXPECT_EQ(signal.isConnectedTo(counters[i].get()), i % 2 == 0);
	}
}
