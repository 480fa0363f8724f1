// The one 1024-bit prime of the Diffie-Hellman group and of the ElGamal
// signatures: the Second Oakley Group of RFC 2409, a safe prime. Every agent
// of an installation must use the same one, since keys and signatures are
// exchanged between them. 3 generates the subgroup of prime order (p - 1) / 2;
// 11 generates the whole group.
#pragma once

namespace qor {

inline constexpr char kGroupPrimeDecimal[] =
    "179769313486231590770839156793787453197860296048756011706444"
    "423684197180216158519368947833795864925541502180565485980503"
    "646440548199239100050792877003355816639229553136239076508735"
    "759914822574862575007425302077447712589550957937778424442426"
    "617334727629299387668709205606050270810842907692932019128194"
    "467627007";

inline constexpr unsigned short kDhGenerator = 3;
inline constexpr unsigned short kElGamalGenerator = 11;

}  // namespace qor
