// A stand-in for the sniffer agent's side of the query-sample link.
//
//	writer write CASE            the stream of CASE on standard output
//	writer decode                reads a stream on standard input with Go's own decoder and
//	                             prints one line per record, then "end EOF" or "end error"
//	writer send PATH CASE N HOLD connects to the Unix socket PATH, sends CASE N times over one
//	                             encoder, then keeps the connection open for HOLD seconds
//
// Only the standard library; the records have the agent's field names and Go types.
package main

import (
	"bufio"
	"encoding/gob"
	"fmt"
	"io"
	"math"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// A newer sender: the same name, fields reordered, and fields of every kind the agent does
// not know.
type Node struct {
	Val  int
	Next *Node
	Kids []Node
}

type Extra struct {
	A int
	B []string
}

type newerQuerySample struct {
	XInt            int
	Text            []byte
	XUint           uint
	XFloat          float64
	XComplex        complex128
	XBool           bool
	XString         string
	XBytes          []byte
	Query           uint64
	XArray          [3]int
	XSlice          []string
	XMap            map[int]string
	XStruct         Extra
	XPtr            *Extra
	XIface          interface{}
	XIface2         interface{}
	XTime           time.Time
	XNode           *Node
	Database        string
	Plan            interface{}
	Ts              uint32
	FailedRules     []*RuleResult
	XNested         [][]map[string][]int
	TextEmptyReason string
}

// An older sender with a few fields only.
type olderQuerySample struct {
	Query uint64
	Ts    uint32
	Text  []byte
}

// A second record type sent on the same stream.
type SampleV2 struct {
	Query    uint64
	Database string
	Latency  float64
	Host     uint64
}

// A plan of a type of its own, holding an interface value of another: both types are first
// defined inside the record that carries them.
type PlanLeaf struct {
	Table string
	Cost  float64
}

type PlanNode struct {
	Op    string
	Child interface{}
}

// A rule with a field the agent does not know, holding values of types sent for the first
// time inside the rule list.
type RuleWithExtra struct {
	Id      string
	Message string
	Extra   interface{}
}

type ruleExtraSample struct {
	Query       uint64
	FailedRules []*RuleWithExtra
	Database    string
}

// A sender whose Ts does not fit the agent's 32 bits.
type wideQuerySample struct {
	Query uint64
	Ts    uint64
}

// n empty rules: one byte each on the wire, a few dozen each in the agent's record.
func emptyRules(n int) []*RuleResult {
	rs := make([]*RuleResult, n)
	for i := range rs {
		rs[i] = &RuleResult{}
	}
	return rs
}

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register(Extra{})
	gob.Register(&Node{})
	gob.Register(PlanLeaf{})
	gob.Register(PlanNode{})
}

func realistic(i int) *QuerySample {
	s := &QuerySample{
		Query:           0x9e3779b97f4a7c15 ^ uint64(i)*0x100000001b3,
		Database:        "shop",
		User:            "app_rw",
		Origin:          "10.20.30." + strconv.Itoa(i%250) + ":4" + strconv.Itoa(1000+i%9000),
		ApplicationName: "checkout",
		Host:            42,
		Ts:              1797365690 + uint32(i),
		Latency:         0.000137 * float64(1+i%97),
		Text:            []byte("SELECT id, total FROM shop.orders WHERE customer = ? AND day = ? /* svc:checkout */"),
		ConnectionId:    "c" + strconv.Itoa(i%64),
	}
	switch i % 10 {
	case 3:
		s.Plan = `{"op":"scan","table":"orders"}`
	case 5:
		s.FailedRules = []*RuleResult{{Id: "r1", Message: "full scan"}}
		s.SampleWarnings = 1
	case 7:
		s.ExplainError = &ExplainError{Code: -3, CodeStr: "E3", Message: "no plan"}
		s.Truncated = true
	}
	return s
}

func longTexts(i int) *QuerySample {
	s := realistic(i)
	t := make([]byte, 64<<10)
	for j := range t {
		t[j] = byte('a' + (i+j)%26)
	}
	s.Text = t
	return s
}

func bad() string { return "a\x00b\xff\xfe\xc3(z\xed\xa0\x80" }

func records(name string) ([]interface{}, error) {
	var out []interface{}
	switch name {
	case "realistic":
		for i := 0; i < 40; i++ {
			out = append(out, realistic(i))
		}
	case "bench":
		for i := 0; i < 1000; i++ {
			out = append(out, realistic(i))
		}
	case "longtexts":
		for i := 0; i < 8; i++ {
			out = append(out, longTexts(i))
		}
	case "zero":
		out = append(out, &QuerySample{}, realistic(1), &QuerySample{})
	case "extremes":
		for _, n := range []int{127, 128, 255, 256} {
			out = append(out, &QuerySample{
				Query: math.MaxUint64, Host: 1 << 63, Ts: math.MaxUint32,
				SampleWarnings: math.MaxUint32,
				Database:       strings.Repeat("d", n), Text: []byte(strings.Repeat("t", n)),
				Plan:           strings.Repeat("p", n),
				ExplainError:   &ExplainError{Code: math.MinInt64, CodeStr: strings.Repeat("c", n)},
				Internal:       map[string][]byte{strings.Repeat("k", n): []byte(strings.Repeat("v", n))},
			})
			out = append(out, &QuerySample{Query: uint64(n), Host: uint64(n) - 1,
				ExplainError: &ExplainError{Code: math.MaxInt64}})
		}
	case "floats":
		for _, f := range []float64{math.NaN(), math.Inf(1), math.Inf(-1), math.Copysign(0, -1),
			math.SmallestNonzeroFloat64, math.MaxFloat64, -1.5, 17} {
			out = append(out, &QuerySample{Query: 1, Latency: f})
		}
	case "utf8":
		b := bad()
		out = append(out, &QuerySample{Query: 7, Database: b, User: b, Origin: b,
			ApplicationName: b, Text: []byte(b), SampleError: b, Plan: b,
			FailedRules:  []*RuleResult{{Id: b, Message: b}, {Id: "x"}},
			ExplainError: &ExplainError{Code: 1, CodeStr: b, Message: b},
			ConnectionId: b, Internal: map[string][]byte{b: []byte(b), "": {0}},
			TextEmptyReason: b})
	case "big":
		t := strings.Repeat("x", 1<<20)
		out = append(out, &QuerySample{Query: 9, Text: []byte(t), Plan: t}, realistic(2))
	case "newer":
		for i := 0; i < 3; i++ {
			n := &newerQuerySample{
				XInt: -5, Text: []byte("SELECT 1"), XUint: 1 << 40, XFloat: 2.5,
				XComplex: complex(1, -2), XBool: true, XString: "s", XBytes: []byte{1, 2},
				Query: uint64(100 + i), XArray: [3]int{1, 0, 3}, XSlice: []string{"a", ""},
				XMap: map[int]string{1: "one", -2: ""}, XStruct: Extra{A: 1, B: []string{"b"}},
				XPtr: &Extra{A: 2}, XIface: Extra{A: 3, B: []string{"c", "d"}},
				XIface2: &Node{Val: 1, Kids: []Node{{Val: 2}}},
				XTime:   time.Unix(1797365690, 5).UTC(),
				XNode:   &Node{Val: 1, Next: &Node{Val: 2, Next: &Node{Val: 3}}, Kids: []Node{{Val: 4}}},
				Database: "newdb", Plan: "plan-" + strconv.Itoa(i), Ts: 5,
				FailedRules: []*RuleResult{{Id: "a"}},
				XNested:     [][]map[string][]int{{{"k": {1, 2}}}, {}},
				TextEmptyReason: "r",
			}
			if i == 1 {
				n.XIface = map[string]interface{}{"m": 1.5}
			}
			out = append(out, n)
		}
	case "older":
		out = append(out, &olderQuerySample{Query: 1, Ts: 2, Text: []byte("x")},
			&olderQuerySample{Query: 3})
	case "second":
		out = append(out, realistic(0), &SampleV2{Query: 5, Database: "v2", Latency: 1.25, Host: 8},
			realistic(1), &SampleV2{Query: 6})
	case "mapplan":
		out = append(out, &QuerySample{Query: 1, Plan: map[string]interface{}{"op": "scan", "cost": 1.5}},
			&QuerySample{Query: 2, Plan: "text plan"},
			&QuerySample{Query: 3, Plan: map[string]interface{}{"op": "seek"}},
			&QuerySample{Query: 4, Plan: 12})
	case "structplan":
		// The definition of PlanLeaf splits the plan's own contents; that of Extra, one
		// level deeper, the contents of the plan's child.
		out = append(out, &QuerySample{Query: 1, Database: "a",
			Plan: PlanNode{Op: "join", Child: PlanLeaf{Table: "t", Cost: 2.5}}})
		for i := 2; i <= 5; i++ {
			out = append(out, realistic(i))
		}
		out = append(out, &QuerySample{Query: 6,
			Plan: PlanNode{Op: "seek", Child: PlanNode{Op: "scan", Child: Extra{A: 1, B: []string{"z"}}}}},
			&QuerySample{Query: 7, Plan: "after"})
	case "ruleextra":
		out = append(out, &ruleExtraSample{Query: 1, Database: "d", FailedRules: []*RuleWithExtra{
			{Id: "a", Extra: PlanLeaf{Table: "x"}},
			{Id: "b", Message: "m", Extra: PlanNode{Op: "o", Child: PlanLeaf{Table: "y"}}},
			{Id: "c"},
		}})
		for i := 2; i <= 4; i++ {
			out = append(out, realistic(i))
		}
	case "manyrules":
		// Within what the agent holds for a record's bytes, though the list grows to room
		// for twice as many.
		out = append(out, &QuerySample{Query: 3, FailedRules: emptyRules(4500)}, realistic(4))
	case "refusedhold":
		// The middle record holds more per byte than the agent keeps.
		out = append(out, realistic(3), &QuerySample{Query: 2, FailedRules: emptyRules(20000)},
			realistic(5))
	case "refusedvalue":
		out = append(out, realistic(3), &wideQuerySample{Query: 2, Ts: 1 << 33}, realistic(5))
	default:
		return nil, fmt.Errorf("unknown case %q", name)
	}
	return out, nil
}

func hexs(s string) string { return fmt.Sprintf("%x", s) }

func line(s *QuerySample) string {
	var b strings.Builder
	fmt.Fprintf(&b, "Q=%d DB=%s U=%s O=%s A=%s H=%d Ts=%d L=%016x T=%x Tr=%t SE=%s SW=%d",
		s.Query, hexs(s.Database), hexs(s.User), hexs(s.Origin), hexs(s.ApplicationName), s.Host,
		s.Ts, math.Float64bits(s.Latency), s.Text, s.Truncated, hexs(s.SampleError),
		s.SampleWarnings)
	if p, ok := s.Plan.(string); ok {
		fmt.Fprintf(&b, " P=s:%s", hexs(p))
	} else {
		b.WriteString(" P=-")
	}
	if s.FailedRules == nil {
		b.WriteString(" FR=-")
	} else {
		b.WriteString(" FR=[")
		for _, r := range s.FailedRules {
			fmt.Fprintf(&b, "%s,%s;", hexs(r.Id), hexs(r.Message))
		}
		b.WriteString("]")
	}
	if s.ExplainError == nil {
		b.WriteString(" EE=-")
	} else {
		fmt.Fprintf(&b, " EE=%d,%s,%s", s.ExplainError.Code, hexs(s.ExplainError.CodeStr),
			hexs(s.ExplainError.Message))
	}
	fmt.Fprintf(&b, " C=%s", hexs(s.ConnectionId))
	if len(s.Internal) == 0 {
		b.WriteString(" I=-")
	} else {
		keys := make([]string, 0, len(s.Internal))
		for k := range s.Internal {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		b.WriteString(" I=")
		for _, k := range keys {
			fmt.Fprintf(&b, "%s:%x;", hexs(k), s.Internal[k])
		}
	}
	fmt.Fprintf(&b, " R=%s", hexs(s.TextEmptyReason))
	return b.String()
}

func encode(w io.Writer, recs []interface{}) error {
	enc := gob.NewEncoder(w)
	for _, r := range recs {
		if err := enc.Encode(r); err != nil {
			return err
		}
	}
	return nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: writer write CASE | decode | send PATH CASE N HOLD")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "write":
		recs, err := records(os.Args[2])
		if err == nil {
			w := bufio.NewWriter(os.Stdout)
			err = encode(w, recs)
			if err == nil {
				err = w.Flush()
			}
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "decode":
		dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
		for {
			var s QuerySample
			err := dec.Decode(&s)
			if err == io.EOF {
				fmt.Println("end EOF")
				return
			}
			if err != nil {
				fmt.Println("end error")
				fmt.Fprintln(os.Stderr, err)
				return
			}
			fmt.Println(line(&s))
		}
	case "send":
		recs, err := records(os.Args[3])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		n, _ := strconv.Atoi(os.Args[4])
		hold, _ := strconv.Atoi(os.Args[5])
		var conn net.Conn
		for try := 0; try < 100; try++ {
			conn, err = net.Dial("unix", os.Args[2])
			if err == nil {
				break
			}
			time.Sleep(50 * time.Millisecond)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		enc := gob.NewEncoder(conn)
		for i := 0; i < n; i++ {
			if err := enc.Encode(recs[i%len(recs)]); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
		time.Sleep(time.Duration(hold) * time.Second)
		conn.Close()
	}
}
